// The one builder of the paste chord: the keys that type it in a keymap's layout, pressed and
// released in order, the modifier state after each key that changes it (as a physical keyboard
// would report them), and the pause that lets the application see the chord's key held. Every
// backend (XTEST, a virtual keyboard, a uinput device, KWin's fake input, the remote-desktop
// portal) only sends these steps, each in its own way.
#pragma once

#include "Keymap.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace pluvo::helper::xkb {

// How long the chord's own key is held before it is released, in seconds.
inline constexpr double chordKeyHold = 0.008;

struct ChordStep {
    enum class Kind { key, modifiers };
    Kind kind = Kind::key;
    // A key: its evdev code (the XKB key code less 8), and whether it goes down.
    std::uint32_t key = 0;
    bool pressed = false;
    // The modifier state: serialized as xkbcommon gives it.
    std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
    // Seconds the steps after this one wait (the chord's own key is held that long).
    double pauseAfter = 0;

    bool operator==(const ChordStep&) const = default;
};

// A key of the chord as a backend sends it whose server works the modifier state out for itself
// (XTEST, uinput, fake input, the portal): its evdev code and direction, and the pause after it.
struct ChordKey {
    std::uint32_t key = 0;
    bool pressed = false;
    double pauseAfter = 0;

    bool operator==(const ChordKey&) const = default;
};

// The key steps of `steps`, in order.
std::vector<ChordKey> chordKeys(const std::vector<ChordStep>& steps);

// The steps of `keys` on `keymap` with layout `group` active: the group set, the modifiers
// pressed, the key that types "v" (or Insert) pressed and released, the modifiers released.
// None when the keymap lacks a key the chord needs.
std::optional<std::vector<ChordStep>> chordSteps(const Keymap& keymap, std::uint32_t group,
                                                 core::ChordKeys keys);

} // namespace pluvo::helper::xkb
