// The paste keystroke on X11, posted through XTEST on the keys that type the chord with
// Control held in the active layout of the core keyboard.
#pragma once

#include "XConnection.hpp"
#include "XKeymap.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"

namespace pluvo::helper::x11 {

class XTestChord final : public core::PasteChord {
public:
    // `keymap` may be null (a server without XKB): then nothing can be posted.
    XTestChord(XConnection& x, XKeymap* keymap) : x_(x), keymap_(keymap) {}

    // XTEST on a live connection, and a keymap to find the keys on.
    bool canPost() override;

    // Posts to the focused window: the modifiers the user holds are released, the chord's
    // modifiers pressed, its key pressed, 8 ms, its key released, the chord's modifiers
    // released, the user's modifiers pressed again.
    bool post(core::ChordKeys keys) override;

private:
    XConnection& x_;
    XKeymap* keymap_;
};

} // namespace pluvo::helper::x11
