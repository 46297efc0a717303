// Reads every type of a Wayland test session's clipboard through data control, as the helper's
// snapshot does, and writes one line per type: the type and the SHA-256 of its bytes. For
// checking that a clipboard given back is the same, byte for byte, without reading it type by
// type with wl-paste.
//
//   pluvo-test-clipboard-dump
//   pluvo-test-clipboard-dump --flood N
//
// Writes nothing (and exits 0) for an empty clipboard; exits 1 without a compositor or data
// control. With --flood it asks the clipboard's owner for its text N times at once, keeps the
// pipes open unread and writes "flooded N"; a line on standard input then reads them all, and
// it writes how many answered with something ("answered K").
#include "wayland/DataControl.hpp"
#include "wayland/WaylandClipboard.hpp"
#include "wayland/WaylandConnection.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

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

int flood(WaylandConnection& wayland, int count) {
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
    if (!offers.offer) {
        std::printf("error: an empty clipboard\n");
        return 1;
    }
    std::vector<int> pipes;
    for (int i = 0; i < count; ++i) {
        int fds[2];
        if (pipe(fds) != 0) {
            break;
        }
        offers.offer->receive("text/plain;charset=utf-8", fds[1]);
        close(fds[1]);
        pipes.push_back(fds[0]);
    }
    wayland.roundTrip();
    std::printf("flooded %zu\n", pipes.size());
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) {
        return 0;
    }
    int answered = 0;
    for (int fd : pipes) {
        char buffer[4096];
        bool any = false;
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            any = true;
        }
        answered += any ? 1 : 0;
        close(fd);
    }
    std::printf("answered %d\n", answered);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    auto wayland = WaylandConnection::open(nullptr);
    if (!wayland) {
        std::printf("error: no compositor\n");
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--flood") == 0) {
        return flood(*wayland, std::atoi(argv[2]));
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
