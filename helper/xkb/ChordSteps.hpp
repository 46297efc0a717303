// The key events of a paste chord on a keyboard of its own (a virtual keyboard, a uinput
// device): the keys that type it in a keymap's layout, pressed and released in order, and the
// modifier state after each key that changes it, as a physical keyboard would report them.
#pragma once

#include "Keymap.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace pluvo::helper::xkb {

struct ChordStep {
    enum class Kind { key, modifiers };
    Kind kind = Kind::key;
    // A key: its evdev code (the XKB key code less 8), and whether it goes down.
    std::uint32_t key = 0;
    bool pressed = false;
    // The modifier state: serialized as xkbcommon gives it.
    std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
    // The chord's own key has gone down: the keys after it wait a moment.
    bool pauseAfter = false;

    bool operator==(const ChordStep&) const = default;
};

// The steps of `keys` on `keymap` with layout `group` active: the group set, the modifiers
// pressed, the key that types "v" (or Insert) pressed and released, the modifiers released.
// None when the keymap lacks a key the chord needs.
std::optional<std::vector<ChordStep>> chordSteps(const Keymap& keymap, std::uint32_t group,
                                                 core::ChordKeys keys);

} // namespace pluvo::helper::xkb
