// What each key does to the modifier set, by its place on a PC keyboard and by its keysym.
// The one table of modifier keysyms: the key monitors and the paste chord both read it.
#pragma once

#include "pluvo/core/ShortcutTracker.hpp"

#include <cstdint>
#include <string_view>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::xkb {

// What a key does to the modifier set.
enum class KeyRole {
    ordinary,
    fn,
    option,
    command,
    control,
    shift,
    otherModifier // Caps Lock and the like: a modifier key that adds no member
};

// The role of the physical key named `xkbName` (without angle brackets) whose first keysym on
// the active layout is `keysym`. The eight modifier keys of a PC keyboard keep their place
// whatever they type (right Alt is Option also where it is AltGr or Compose); the key <I151>,
// which Fn keys of many laptops send, and the kernel's KEY_FN (<I472>) are Fn. Any other key
// takes the role of its keysym, so Caps Lock made a Control key counts as Control, and a key
// mapped to XF86Fn as Fn.
KeyRole roleOf(std::string_view xkbName, xkb_keysym_t keysym);

// The member a role adds to the modifier set (empty for ordinary and other modifier keys).
core::Modifiers memberOf(KeyRole role);

// Whether a key with this keysym shifts the keyboard while it is held (Shift, Control, Alt,
// Meta, Super, Hyper, the level shifts); locks and Fn do not.
bool shiftsWhileHeld(xkb_keysym_t keysym);

// The Mac key code of the Fn key, and the code of keys the Mac keyboard does not have.
inline constexpr std::uint16_t fnKeyCode = 63;
inline constexpr std::uint16_t noMacKeyCode = 0xFFFF;

} // namespace pluvo::helper::xkb
