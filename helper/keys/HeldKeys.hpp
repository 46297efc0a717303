// The keys held on the session's keyboards, and how each press and release becomes an event of
// the global monitors: a modifier key's press or release one flags-changed event carrying the
// modifiers held after it, any other key's press one key-down event.
#pragma once

#include "pluvo/core/ShortcutTracker.hpp"
#include "xkb/KeyRoles.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace pluvo::helper::keys {

// Event masks of the two monitors.
inline constexpr std::uint64_t flagsChangedMask = 1u << 12;
inline constexpr std::uint64_t keyDownMask = 1u << 10;

struct KeyboardEvent {
    enum class Type { flagsChanged, keyDown } type;
    std::uint16_t keyCode = 0; // the Mac key code
    core::Modifiers modifiers; // held after the event; flags-changed only

    std::uint64_t mask() const {
        return type == Type::flagsChanged ? flagsChangedMask : keyDownMask;
    }
    bool operator==(const KeyboardEvent&) const = default;
};

class HeldKeys {
public:
    struct Key {
        std::uint32_t keycode = 0; // the XKB key code
        std::uint16_t macCode = xkb::noMacKeyCode;
        xkb::KeyRole role = xkb::KeyRole::ordinary;
    };

    // The event for a press. A modifier key that is held already (a press seen twice) gives
    // none, so that it cannot toggle a right-hand shortcut.
    std::optional<KeyboardEvent> press(const Key& key);
    // The event for a release. A key that is not held gives none; so does an ordinary key.
    std::optional<KeyboardEvent> release(std::uint32_t keycode);
    // Starts over from the keys held now.
    void reset(const std::vector<Key>& held);

    bool isHeld(std::uint32_t keycode) const { return held_.contains(keycode); }
    core::Modifiers modifiers() const;

private:
    std::map<std::uint32_t, Key> held_;
};

} // namespace pluvo::helper::keys
