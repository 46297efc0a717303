#include "FakeInputChord.hpp"

#include "fake-input-client-protocol.h"

#include <wayland-client.h>

namespace pluvo::helper::kde {

namespace {

// The version that has keyboard keys.
constexpr std::uint32_t keyboardVersion = 4;
// Seconds KWin has to take the chord's keys.
constexpr double postLimit = 0.5;

} // namespace

std::unique_ptr<FakeInputChord> FakeInputChord::open(wayland::WaylandConnection& wayland,
                                                     KeymapSource keymap, GroupSource group,
                                                     OwnKeys ownKeys) {
    const std::optional<std::uint32_t> version =
        wayland.version(org_kde_kwin_fake_input_interface.name);
    if (!version || *version < keyboardVersion) {
        return nullptr;
    }
    auto* input = static_cast<org_kde_kwin_fake_input*>(
        wayland.bind(&org_kde_kwin_fake_input_interface, keyboardVersion));
    if (!input) {
        return nullptr;
    }
    org_kde_kwin_fake_input_authenticate(input, fakeInputApplication, fakeInputReason);
    wayland.flush();
    return std::unique_ptr<FakeInputChord>(new FakeInputChord(
        wayland, input, std::move(keymap), std::move(group), std::move(ownKeys)));
}

FakeInputChord::~FakeInputChord() {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(input_));
    wayland_.flush();
}

bool FakeInputChord::canPost() {
    const xkb::Keymap* keymap = keymap_ ? keymap_() : nullptr;
    return wayland_.usable() && keymap && *keymap;
}

bool FakeInputChord::post(core::ChordKeys keys) {
    const xkb::Keymap* keymap = keymap_ ? keymap_() : nullptr;
    if (!wayland_.usable() || !keymap || !*keymap) {
        return false;
    }
    std::optional<std::vector<xkb::ChordStep>> steps =
        xkb::chordSteps(*keymap, group_ ? group_() : 0, keys);
    if (!steps) {
        return false;
    }
    const std::vector<xkb::ChordKey> chord = xkb::chordKeys(*steps);
    if (ownKeys_) {
        ownKeys_(chord);
    }
    for (const xkb::ChordKey& key : chord) {
        org_kde_kwin_fake_input_keyboard_key(input_, key.key,
                                             key.pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                         : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (key.pauseAfter > 0) {
            wayland_.flush();
            wayland_.pause(key.pauseAfter);
        }
    }
    wayland_.roundTrip(postLimit);
    return wayland_.usable();
}

} // namespace pluvo::helper::kde
