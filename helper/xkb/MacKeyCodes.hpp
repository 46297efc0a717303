// The host speaks the virtual key codes of the Mac keyboard. Each physical key of an X
// keyboard is known by its XKB key name (<AB04> is the key right of C on every layout), which
// this table maps to the Mac code of the key at the same place. Layout and keysyms play no
// part: right Alt is <RALT> (61) also where it types AltGr.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pluvo::helper::xkb {

// The Mac virtual key code of the physical key with this XKB name (without angle brackets),
// or none for keys the Mac keyboard does not have.
std::optional<std::uint16_t> macKeyCode(std::string_view xkbName);

} // namespace pluvo::helper::xkb
