// Reads every type of a Wayland test session's clipboard through data control, as the helper's
// snapshot does, and writes one line per type: the type and the SHA-256 of its bytes. For
// checking that a clipboard given back is the same, byte for byte, without reading it type by
// type with wl-paste.
//
//   pluvo-test-clipboard-dump
//   pluvo-test-clipboard-dump --flood N [--when TYPE] [--drain]
//
// Writes nothing (and exits 0) for an empty clipboard; exits 1 without a compositor or data
// control. With --flood it asks the clipboard's owner for its text N times at once, keeps the
// pipes open unread and writes "flooded N"; a line on standard input then reads them all, and
// it writes how many answered with something and the least and most bytes of those answers
// ("answered K sized LEAST-MOST", or "answered 0"). With --when it writes "watching" once it
// follows the selection, waits (at most 30 s) for one that offers TYPE and floods that one the
// moment it comes; with --drain it reads every pipe as its answer comes, to its end, without
// waiting for a line.
#include "wayland/DataControl.hpp"
#include "wayland/WaylandClipboard.hpp"
#include "wayland/WaylandConnection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>

using namespace pluvo::helper::wayland;

namespace {

class Offers final : public DataControl::Handler {
public:
    std::shared_ptr<DataOffer> offer;
    void selectionChanged(std::shared_ptr<DataOffer> o) override { offer = std::move(o); }
    void sendRequested(wl_proxy*, const std::string&, int fd) override { close(fd); }
    void sourceCancelled(wl_proxy*) override {}
    void deviceFinished() override {}
};

bool offersType(const std::shared_ptr<DataOffer>& offer, const std::string& type) {
    return offer &&
           std::find(offer->types().begin(), offer->types().end(), type) != offer->types().end();
}

// Sends what is queued on the connection, waiting while the socket is full: thousands of
// requests at once outgrow the connection's buffer.
bool flushAll(WaylandConnection& wayland) {
    while (wl_display_flush(wayland.display()) < 0) {
        if (errno != EAGAIN) {
            return false;
        }
        pollfd out{wl_display_get_fd(wayland.display()), POLLOUT, 0};
        poll(&out, 1, 1000);
    }
    return true;
}

// Writes how many answered with something, and the least and most bytes of those answers.
void report(const std::vector<std::size_t>& sizes) {
    std::size_t answered = 0, least = SIZE_MAX, most = 0;
    for (std::size_t size : sizes) {
        if (size > 0) {
            ++answered;
            least = std::min(least, size);
            most = std::max(most, size);
        }
    }
    if (answered == 0) {
        std::printf("answered 0\n");
    } else {
        std::printf("answered %zu sized %zu-%zu\n", answered, least, most);
    }
}

// Reads every pipe to its end as its answer comes; the bytes of each answer.
std::vector<std::size_t> drain(std::vector<int>& pipes) {
    std::vector<std::size_t> sizes(pipes.size(), 0);
    std::size_t open = pipes.size();
    std::vector<pollfd> watched;
    std::vector<std::size_t> which;
    while (open > 0) {
        watched.clear();
        which.clear();
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i] >= 0) {
                watched.push_back({pipes[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t k = 0; k < watched.size(); ++k) {
            if (!watched[k].revents) {
                continue;
            }
            const std::size_t i = which[k];
            char buffer[65536];
            ssize_t got = read(pipes[i], buffer, sizeof buffer);
            if (got > 0) {
                sizes[i] += static_cast<std::size_t>(got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(pipes[i]);
                pipes[i] = -1;
                --open;
            }
        }
    }
    return sizes;
}

int flood(WaylandConnection& wayland, int count, const std::string& when, bool reading) {
    // As many pipes as asked for, within what the system allows this process.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    Offers offers;
    auto control = DataControl::open(wayland, offers, DataControl::Selection::clipboard);
    if (!control) {
        std::printf("error: no data control\n");
        return 1;
    }
    wayland.roundTrip();
    if (!when.empty()) {
        std::printf("watching\n");
        std::fflush(stdout);
    }
    if (!when.empty() &&
        !wayland.dispatchUntil([&] { return offersType(offers.offer, when); }, 30.0)) {
        std::printf("error: no selection offers %s\n", when.c_str());
        return 1;
    }
    if (!offers.offer) {
        std::printf("error: an empty clipboard\n");
        return 1;
    }
    std::vector<int> pipes;
    for (int i = 0; i < count; ++i) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            break;
        }
        offers.offer->receive("text/plain;charset=utf-8", fds[1]);
        close(fds[1]);
        pipes.push_back(fds[0]);
        if (i % 16 == 15 && !flushAll(wayland)) {
            break;
        }
    }
    flushAll(wayland);
    wayland.roundTrip();
    std::printf("flooded %zu\n", pipes.size());
    std::fflush(stdout);
    if (reading) {
        report(drain(pipes));
        return 0;
    }
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) {
        return 0;
    }
    std::vector<std::size_t> sizes;
    for (int fd : pipes) {
        char buffer[65536];
        std::size_t size = 0;
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            size += static_cast<std::size_t>(got);
        }
        sizes.push_back(size);
        close(fd);
    }
    report(sizes);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    auto wayland = WaylandConnection::open(nullptr);
    if (!wayland) {
        std::printf("error: no compositor\n");
        return 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--flood") == 0) {
        std::string when;
        bool reading = false;
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "--when") == 0 && i + 1 < argc) {
                when = argv[++i];
            } else if (std::strcmp(argv[i], "--drain") == 0) {
                reading = true;
            } else {
                std::printf("error: unknown option %s\n", argv[i]);
                return 2;
            }
        }
        return flood(*wayland, std::atoi(argv[2]), when, reading);
    }
    auto clipboard =
        WaylandClipboard::open(*wayland, []() -> std::optional<pid_t> { return std::nullopt; });
    if (!clipboard) {
        std::printf("error: no data control\n");
        return 1;
    }
    wayland->roundTrip();
    std::optional<pluvo::core::PasteboardItems> items = clipboard->pasteboardItems();
    if (!items) {
        return 0;
    }
    for (const auto& item : *items) {
        for (const std::string& type : item->types()) {
            std::optional<pluvo::core::Bytes> data =
                item->dataForType(type, pluvo::core::Requester::other);
            if (!data) {
                continue;
            }
            gchar* sum = g_compute_checksum_for_data(
                G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data->data()), data->size());
            std::printf("%s %s\n", type.c_str(), sum);
            g_free(sum);
        }
    }
    return 0;
}
