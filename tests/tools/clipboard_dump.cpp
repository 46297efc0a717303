// Reads every type of a Wayland test session's clipboard through data control, as the helper's
// snapshot does, and writes one line per type: the type and the SHA-256 of its bytes. For
// checking that a clipboard given back is the same, byte for byte, without reading it type by
// type with wl-paste.
//
//   pluvo-test-clipboard-dump
//
// Writes nothing (and exits 0) for an empty clipboard; exits 1 without a compositor or data
// control.
#include "wayland/WaylandClipboard.hpp"
#include "wayland/WaylandConnection.hpp"

#include <cstdio>
#include <glib.h>

using namespace pluvo::helper::wayland;

int main() {
    auto wayland = WaylandConnection::open(nullptr);
    if (!wayland) {
        std::printf("error: no compositor\n");
        return 1;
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
