// The paste keystroke on X11, posted through XTEST on the keys that type the chord with
// Control held in the active layout of the core keyboard.
#pragma once

#include "XConnection.hpp"
#include "XKeymap.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "xkb/ChordSteps.hpp"

#include <vector>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

// Whether the server has XTEST (one round trip).
bool hasXTest(XConnection& x);

// One key event that XTEST posts: X key code, direction, and the pause after it.
struct XTestKey {
    xcb_keycode_t keycode = 0;
    bool pressed = false;
    double pauseAfter = 0;

    bool operator==(const XTestKey&) const = default;
};

// The events of a chord's steps around the modifier keys the user holds (`held`): those are
// released first and pressed again last. Empty when a key is beyond X11's key codes.
std::vector<XTestKey> xtestKeys(const std::vector<xkb::ChordStep>& steps,
                                const std::vector<xcb_keycode_t>& held);

class XTestChord final : public core::PasteChord {
public:
    // `keymap` may be null (a server without XKB): then nothing can be posted.
    XTestChord(XConnection& x, XKeymap* keymap) : x_(x), keymap_(keymap) {}

    // XTEST on a live connection, and a keymap to find the keys on.
    bool canPost() override;

    // Posts to the focused window the steps of xkb::chordSteps in the core keyboard's active
    // layout, between the modifiers the user holds let go and pressed again.
    bool post(core::ChordKeys keys) override;

private:
    XConnection& x_;
    XKeymap* keymap_;
};

} // namespace pluvo::helper::x11
