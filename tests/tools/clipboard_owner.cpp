// A client that owns the clipboard of a Wayland test session through data control, for the
// tests of the helper's own clipboard: it offers several types at once (wl-copy offers one),
// or answers in broken ways.
//
//   pluvo-test-clipboard-owner [--silent] [--wait] [--many N] [--flood TYPE]
//                              TYPE=FILE... [--then TYPE=FILE...]
//
// Sets the selection to the given types, each answered with its file's bytes, and writes
// "ready" once the compositor has taken it (with --wait: "waiting" first, and the selection
// only once a line comes on standard input). Then writes "send TYPE" for each request and
// "cancelled" when another client takes the clipboard. It ends at the end of its standard
// input. Broken answers:
//
//   --silent       keeps every request's pipe open and never writes it
//   --many N       offers N more types, application/x-pluvo-test-1 to -N, each answered with
//                  its own name
//   --flood TYPE   offers TYPE too (first), answered with bytes without end, as fast as the
//                  reader takes them (until it closes the pipe)
//   --then ...     at the first request, replaces the selection with a new one of these types
//                  (and writes "replaced") before it answers that request from the first
#include "wayland/DataControl.hpp"
#include "wayland/WaylandConnection.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <glib-unix.h>
#include <iterator>
#include <map>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace pluvo::helper::wayland;

namespace {

using Contents = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> typesOf(const Contents& contents) {
    std::vector<std::string> types;
    for (const auto& [type, data] : contents) {
        types.push_back(type);
    }
    return types;
}

// Writes `data` whole into `fd` (which may not block); false once the reader has gone.
bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, -1);
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes into `fd` until its reader has gone, then closes it.
void flood(int fd) {
    const std::string chunk(1 << 16, 'f');
    while (writeAll(fd, chunk)) {
    }
    close(fd);
}

class Owner final : public DataControl::Handler {
public:
    bool silent = false;
    std::string flooded;
    Contents first, then;
    std::map<wl_proxy*, const Contents*> sources;
    std::vector<int> held;
    DataControl* control = nullptr;
    WaylandConnection* wayland = nullptr;

    wl_proxy* publish(const Contents& contents) {
        std::vector<std::string> types = typesOf(contents);
        if (!flooded.empty() && &contents == &first) {
            types.insert(types.begin(), flooded);
        }
        wl_proxy* source = control->createSource(types);
        sources[source] = &contents;
        control->setSelection(source);
        return source;
    }

    void selectionChanged(std::shared_ptr<DataOffer>) override {}
    void sendRequested(wl_proxy* source, const std::string& type, int fd) override {
        std::printf("send %s\n", type.c_str());
        std::fflush(stdout);
        if (silent) {
            held.push_back(fd);
            return;
        }
        if (!then.empty() && !replaced_) {
            replaced_ = true;
            publish(then);
            wayland->flush();
            std::printf("replaced\n");
            std::fflush(stdout);
        }
        if (type == flooded) {
            std::thread(flood, fd).detach();
            return;
        }
        auto contents = sources.find(source);
        if (contents != sources.end()) {
            for (const auto& [offered, data] : *contents->second) {
                if (offered == type) {
                    writeAll(fd, data);
                    break;
                }
            }
        }
        close(fd);
    }
    void sourceCancelled(wl_proxy* source) override {
        std::printf("cancelled\n");
        std::fflush(stdout);
        sources.erase(source);
        control->destroySource(source);
    }
    void deviceFinished() override {}

private:
    bool replaced_ = false;
};

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a reader that goes ends a flood
    Owner owner;
    bool wait = false;
    Contents* adding = &owner.first;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--silent") {
            owner.silent = true;
        } else if (arg == "--wait") {
            wait = true;
        } else if (arg == "--then") {
            adding = &owner.then;
        } else if (arg == "--many" && i + 1 < argc) {
            const int count = std::atoi(argv[++i]);
            for (int n = 1; n <= count; ++n) {
                std::string type = "application/x-pluvo-test-" + std::to_string(n);
                adding->emplace_back(type, type);
            }
        } else if (arg == "--flood" && i + 1 < argc) {
            owner.flooded = argv[++i];
        } else if (auto eq = arg.rfind('='); eq != std::string::npos) {
            adding->emplace_back(arg.substr(0, eq), fileBytes(arg.substr(eq + 1)));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--silent] [--wait] [--many N] [--flood TYPE] TYPE=FILE... "
                         "[--then TYPE=FILE...]\n",
                         argv[0]);
            return 2;
        }
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto wayland = WaylandConnection::open(nullptr);
    if (!wayland) {
        std::printf("error: no compositor\n");
        return 1;
    }
    auto control = DataControl::open(*wayland, owner);
    if (!control) {
        std::printf("error: no data control\n");
        return 1;
    }
    owner.control = control.get();
    owner.wayland = wayland.get();
    if (wait) {
        std::printf("waiting\n");
        std::fflush(stdout);
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) {
            return 0;
        }
    }
    owner.publish(owner.first);
    wayland->roundTrip();
    std::printf("ready\n");
    std::fflush(stdout);
    g_unix_fd_add(
        0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint fd, GIOCondition, gpointer mainLoop) -> gboolean {
            char buffer[256];
            if (read(fd, buffer, sizeof buffer) <= 0) {
                g_main_loop_quit(static_cast<GMainLoop*>(mainLoop));
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        loop);
    g_main_loop_run(loop);
    for (int fd : owner.held) {
        close(fd);
    }
    for (const auto& [source, contents] : owner.sources) {
        control->destroySource(source);
    }
    control.reset();
    wayland.reset();
    g_main_loop_unref(loop);
    return 0;
}
