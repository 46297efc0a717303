// The keys held on the desktop's keyboard, and how each press and release becomes an event of
// the global monitors: a modifier key's press or release one flags-changed event carrying the
// modifiers held after it, any other key's press one key-down event.
#pragma once

#include "pluvo/core/ShortcutTracker.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::keys {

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
// which Fn keys of many laptops send, is Fn. Any other key takes the role of its keysym, so
// Caps Lock made a Control key counts as Control, and a key mapped to XF86Fn as Fn.
KeyRole roleOf(std::string_view xkbName, xkb_keysym_t keysym);

// The member a role adds to the modifier set (empty for ordinary and other modifier keys).
core::Modifiers memberOf(KeyRole role);

// The Mac key code of the Fn key, and the code of keys the Mac keyboard does not have.
inline constexpr std::uint16_t fnKeyCode = 63;
inline constexpr std::uint16_t noMacKeyCode = 0xFFFF;

// Event masks of the two monitors.
inline constexpr std::uint64_t flagsChangedMask = 1u << 12;
inline constexpr std::uint64_t keyDownMask = 1u << 10;

struct KeyboardEvent {
    enum class Type { flagsChanged, keyDown } type;
    std::uint16_t keyCode = 0;
    core::Modifiers modifiers; // held after the event; flags-changed only

    std::uint64_t mask() const {
        return type == Type::flagsChanged ? flagsChangedMask : keyDownMask;
    }
    bool operator==(const KeyboardEvent&) const = default;
};

class HeldKeys {
public:
    struct Key {
        std::uint8_t keycode = 0; // the X key code
        std::uint16_t macCode = noMacKeyCode;
        KeyRole role = KeyRole::ordinary;
    };

    // The event for a press. A modifier key that is held already (a press seen twice) gives
    // none, so that it cannot toggle a right-hand shortcut.
    std::optional<KeyboardEvent> press(const Key& key);
    // The event for a release. A key that is not held gives none; so does an ordinary key.
    std::optional<KeyboardEvent> release(std::uint8_t keycode);
    // Starts over from the keys held now.
    void reset(const std::vector<Key>& held);

    bool isHeld(std::uint8_t keycode) const { return held_[keycode].has_value(); }
    core::Modifiers modifiers() const;

private:
    std::array<std::optional<Key>, 256> held_{};
};

} // namespace pluvo::helper::keys
