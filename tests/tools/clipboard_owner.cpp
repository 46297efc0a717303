// A client that owns the clipboard of a Wayland test session through data control, for the
// tests of the helper's own clipboard: it offers several types at once (wl-copy offers one),
// or never answers.
//
//   pluvo-test-clipboard-owner [--silent] [--wait] TYPE=FILE...
//
// Sets the selection to the given types, each answered with its file's bytes, and writes
// "ready" once the compositor has taken it (with --wait: "waiting" first, and the selection
// only once a line comes on standard input). Then writes "send TYPE" for each request and
// "cancelled" when another client takes the clipboard. With --silent it keeps every request's
// pipe open and never writes it. It ends at the end of its standard input.
#include "wayland/DataControl.hpp"
#include "wayland/WaylandConnection.hpp"

#include <cstdio>
#include <fstream>
#include <glib-unix.h>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace pluvo::helper::wayland;

namespace {

class Owner final : public DataControl::Handler {
public:
    bool silent = false;
    std::map<std::string, std::string> data;
    std::vector<int> held;

    void selectionChanged(std::shared_ptr<DataOffer>) override {}
    void sendRequested(wl_proxy*, const std::string& type, int fd) override {
        std::printf("send %s\n", type.c_str());
        std::fflush(stdout);
        if (silent) {
            held.push_back(fd);
            return;
        }
        auto it = data.find(type);
        if (it != data.end()) {
            const char* p = it->second.data();
            std::size_t left = it->second.size();
            while (left > 0) {
                ssize_t n = write(fd, p, left);
                if (n <= 0) {
                    break;
                }
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        close(fd);
    }
    void sourceCancelled(wl_proxy*) override {
        std::printf("cancelled\n");
        std::fflush(stdout);
    }
    void deviceFinished() override {}
};

} // namespace

int main(int argc, char** argv) {
    Owner owner;
    bool wait = false;
    std::vector<std::string> types;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--silent") {
            owner.silent = true;
            continue;
        }
        if (arg == "--wait") {
            wait = true;
            continue;
        }
        auto eq = arg.rfind('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "usage: %s [--silent] TYPE=FILE...\n", argv[0]);
            return 2;
        }
        std::ifstream file(arg.substr(eq + 1), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        types.push_back(arg.substr(0, eq));
        owner.data[types.back()] = std::move(bytes);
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
    if (wait) {
        std::printf("waiting\n");
        std::fflush(stdout);
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) {
            return 0;
        }
    }
    wl_proxy* source = control->createSource(types);
    control->setSelection(source);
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
    control->destroySource(source);
    control.reset();
    wayland.reset();
    g_main_loop_unref(loop);
    return 0;
}
