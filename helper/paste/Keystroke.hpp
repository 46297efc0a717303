// The paste keystroke on X11: Control+V (Control+Shift+V into terminal emulators) on the key
// that types "v" with Control held in the active layout, posted through XTEST.
#pragma once

#include "x11/Keymap.hpp"
#include "x11/XConnection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::pasting {

// The Mac key code of the key that types exactly `character` in `layout` while Control is
// held, the lowest code when several do; none when no key does. Mac codes, not X key codes, so
// that the ANSI V fallback keeps its meaning.
std::optional<std::uint16_t> keyCodeIn(xkb_keymap* keymap, xkb_layout_index_t layout,
                                       const std::string& character);

// The same over the server's keymap and its active layout; none without a keymap.
std::optional<std::uint16_t> keyCode(const x11::Keymap* keymap, const std::string& character);

// Whether a window of this WM_CLASS (instance, class) is a terminal emulator, which takes
// Control+Shift+V for paste.
bool isTerminal(const std::optional<std::string>& instance,
                const std::optional<std::string>& className);

// Posts the paste chord to the focused window: the modifiers the user holds are released,
// Control (and Shift for a terminal) pressed, V pressed, 8 ms, V released, Control released,
// the user's modifiers pressed again. False when nothing could be posted (no X, no XTEST, no
// keymap).
bool sendPaste(x11::XConnection* x, const x11::Keymap* keymap);

} // namespace pluvo::helper::pasting
