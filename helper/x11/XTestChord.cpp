#include "XTestChord.hpp"

#include "pluvo/core/Paster.hpp"
#include "xkb/KeyRoles.hpp"
#include "xkb/PasteKey.hpp"

#include <algorithm>
#include <unistd.h>
#include <vector>
#include <xcb/xtest.h>

namespace pluvo::helper::x11 {

namespace {

// Mac codes of the modifier keys the chords use.
constexpr std::uint16_t leftControl = 59, rightControl = 62, leftShift = 56, rightShift = 60;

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

std::optional<xcb_keycode_t> firstKey(const xkb::Keymap& keymap,
                                      std::initializer_list<std::uint16_t> macCodes) {
    for (std::uint16_t code : macCodes) {
        if (auto key = keymap.keycode(code); key && *key <= 255) {
            return static_cast<xcb_keycode_t>(*key);
        }
    }
    return std::nullopt;
}

struct Chord {
    std::vector<xcb_keycode_t> modifiers;
    xcb_keycode_t key;
};

std::optional<Chord> chordOn(const xkb::Keymap& keymap, core::ChordKeys keys) {
    std::optional<xcb_keycode_t> control = firstKey(keymap, {leftControl, rightControl});
    std::optional<xcb_keycode_t> shift = firstKey(keymap, {leftShift, rightShift});
    switch (keys) {
    case core::ChordKeys::controlV:
    case core::ChordKeys::controlShiftV: {
        const std::uint16_t mac = core::pasteKeyCode(
            [&keymap](const std::string& character) { return xkb::keyCode(&keymap, character); });
        std::optional<xcb_keycode_t> v = firstKey(keymap, {mac});
        if (!v || !control || (keys == core::ChordKeys::controlShiftV && !shift)) {
            return std::nullopt;
        }
        Chord chord{{*control}, *v};
        if (keys == core::ChordKeys::controlShiftV) {
            chord.modifiers.push_back(*shift);
        }
        return chord;
    }
    case core::ChordKeys::shiftInsert: {
        std::optional<std::uint32_t> insert = keymap.keycodeNamed("INS");
        if (!insert || *insert > 255 || !shift) {
            return std::nullopt;
        }
        return Chord{{*shift}, static_cast<xcb_keycode_t>(*insert)};
    }
    }
    return std::nullopt;
}

} // namespace

bool XTestChord::canPost() {
    if (!x_.usable() || !keymap_) {
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x_.raw(), &xcb_test_id);
    if (!extension || !extension->present) {
        return false;
    }
    auto version = reply(xcb_test_get_version_reply, x_.raw(), xcb_test_get_version(x_.raw(), 2, 2));
    return static_cast<bool>(version);
}

bool XTestChord::post(core::ChordKeys keys) {
    if (!x_.usable() || !keymap_) {
        return false;
    }
    xcb_connection_t* c = x_.raw();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        return false;
    }
    std::optional<Chord> chord = chordOn(keymap_->keys(), keys);
    if (!chord) {
        return false;
    }
    const std::vector<xcb_keycode_t> held = heldModifiers(x_, keymap_->keys().keymap());

    // Posted as the helper's own keys: the keyboard monitors pass them by, so the chord and
    // the user's modifiers let go and pressed again never reach the shortcut.
    x_.beginOwnKeys();
    for (xcb_keycode_t key : held) {
        x_.postOwnKey(false, key);
    }
    for (xcb_keycode_t key : chord->modifiers) {
        x_.postOwnKey(true, key);
    }
    x_.postOwnKey(true, chord->key);
    xcb_flush(c);
    usleep(8000);
    x_.postOwnKey(false, chord->key);
    for (auto key = chord->modifiers.rbegin(); key != chord->modifiers.rend(); ++key) {
        x_.postOwnKey(false, *key);
    }
    for (xcb_keycode_t key : held) {
        x_.postOwnKey(true, key);
    }
    // One round trip: the server has taken every event once it answers.
    auto focus = reply(xcb_get_input_focus_reply, c, xcb_get_input_focus(c));
    return focus != nullptr && x_.usable();
}

} // namespace pluvo::helper::x11
