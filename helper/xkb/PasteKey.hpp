// The key that types a character in a keyboard layout, by its Mac key code.
#pragma once

#include "Keymap.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::xkb {

// The Mac key code of the key that types exactly `character` in `layout` while Control is
// held, the lowest code when several do; none when no key does. Mac codes, not XKB key codes,
// so that the ANSI V fallback keeps its meaning.
std::optional<std::uint16_t> keyCodeIn(xkb_keymap* keymap, xkb_layout_index_t layout,
                                       const std::string& character);

// The same over a keymap and its active layout; none without a keymap.
std::optional<std::uint16_t> keyCode(const Keymap* keymap, const std::string& character);

// The Linux input (evdev) code of the key that types "v" with Control in the keymap's active
// layout; none without a keymap or such a key.
std::optional<std::uint32_t> evdevKeyOfV(const Keymap* keymap);

} // namespace pluvo::helper::xkb
