#include "XTestChord.hpp"

#include "xkb/KeyRoles.hpp"

#include <algorithm>
#include <unistd.h>
#include <vector>
#include <xcb/xtest.h>

namespace pluvo::helper::x11 {

namespace {

// The modifier keys held down now, in key code order.
std::vector<xcb_keycode_t> heldModifiers(XConnection& x, xkb_keymap* keymap) {
    std::vector<xcb_keycode_t> held = x.keysHeld();
    std::erase_if(held, [keymap](xcb_keycode_t key) {
        const xkb_keysym_t* syms = nullptr;
        int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms);
        return count <= 0 || !std::any_of(syms, syms + count, xkb::shiftsWhileHeld);
    });
    return held;
}

} // namespace

bool hasXTest(XConnection& x) {
    if (!x.usable()) {
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.raw(), &xcb_test_id);
    if (!extension || !extension->present) {
        return false;
    }
    auto version = reply(xcb_test_get_version_reply, x.raw(), xcb_test_get_version(x.raw(), 2, 2));
    return static_cast<bool>(version);
}

std::vector<XTestKey> xtestKeys(const std::vector<xkb::ChordStep>& steps,
                                const std::vector<xcb_keycode_t>& held) {
    std::vector<XTestKey> keys;
    for (xcb_keycode_t key : held) {
        keys.push_back({key, false, 0});
    }
    for (const xkb::ChordKey& key : xkb::chordKeys(steps)) {
        const std::uint32_t code = key.key + 8;
        if (code > 255) {
            return {}; // beyond what X11 can carry
        }
        keys.push_back({static_cast<xcb_keycode_t>(code), key.pressed, key.pauseAfter});
    }
    for (xcb_keycode_t key : held) {
        keys.push_back({key, true, 0});
    }
    return keys;
}

bool XTestChord::canPost() {
    return keymap_ && hasXTest(x_);
}

bool XTestChord::post(core::ChordKeys keys) {
    if (!keymap_ || !hasXTest(x_)) {
        return false;
    }
    const xkb::Keymap& keymap = keymap_->keys();
    std::optional<std::vector<xkb::ChordStep>> steps =
        xkb::chordSteps(keymap, keymap.activeLayout(), keys);
    if (!steps) {
        return false;
    }
    const std::vector<XTestKey> events = xtestKeys(*steps, heldModifiers(x_, keymap.keymap()));
    if (events.empty()) {
        return false;
    }
    // Posted as the helper's own keys: the keyboard monitors pass them by, so the chord and
    // the user's modifiers let go and pressed again never reach the shortcut.
    xcb_connection_t* c = x_.raw();
    x_.beginOwnKeys();
    for (const XTestKey& key : events) {
        x_.postOwnKey(key.pressed, key.keycode);
        if (key.pauseAfter > 0) {
            xcb_flush(c);
            usleep(static_cast<useconds_t>(key.pauseAfter * 1e6));
        }
    }
    // One round trip: the server has taken every event once it answers.
    auto focus = reply(xcb_get_input_focus_reply, c, xcb_get_input_focus(c));
    return focus != nullptr && x_.usable();
}

} // namespace pluvo::helper::x11
