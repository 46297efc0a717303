// The push-to-talk shortcut tracker: turns keyboard input into key reports. Pure logic.
#pragma once

#include "pluvo/core/Messages.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <variant>
#include <vector>

namespace pluvo::core {

// A set of modifier keys. It does not tell a left-hand key from its right-hand twin.
struct Modifiers {
    std::int64_t rawValue = 0;

    static const Modifiers fn;
    static const Modifiers option;
    static const Modifiers command;
    static const Modifiers control;
    static const Modifiers shift;

    constexpr Modifiers() = default;
    constexpr explicit Modifiers(std::int64_t raw) : rawValue(raw) {}
    constexpr Modifiers(std::initializer_list<Modifiers> members) {
        for (Modifiers m : members) {
            rawValue |= m.rawValue;
        }
    }

    constexpr Modifiers operator|(Modifiers o) const { return Modifiers(rawValue | o.rawValue); }
    constexpr Modifiers operator&(Modifiers o) const { return Modifiers(rawValue & o.rawValue); }
    constexpr Modifiers subtracting(Modifiers o) const { return Modifiers(rawValue & ~o.rawValue); }
    constexpr bool contains(Modifiers o) const { return (rawValue & o.rawValue) == o.rawValue; }
    constexpr bool isSubset(Modifiers of) const { return of.contains(*this); }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool operator==(const Modifiers&) const = default;
};

inline constexpr Modifiers Modifiers::fn{1};
inline constexpr Modifiers Modifiers::option{2};
inline constexpr Modifiers Modifiers::command{4};
inline constexpr Modifiers Modifiers::control{8};
inline constexpr Modifiers Modifiers::shift{16};

// Virtual key codes of the Mac keyboard that the helper gives a meaning to.
namespace KeyCode {
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t ansiV = 9;
inline constexpr std::uint16_t globeAction = 179;
} // namespace KeyCode

// One keyboard event, as the tracker is fed it.
struct KeyInput {
    // A modifier key changed state: the code of the key that moved and the whole set held
    // after the change.
    struct modifiersChanged {
        std::uint16_t keyCode = 0;
        Modifiers modifiers;
        bool operator==(const modifiersChanged&) const = default;
    };
    // A key went down; auto-repeats arrive as further key-downs.
    struct keyDown {
        std::uint16_t keyCode = 0;
        bool operator==(const keyDown&) const = default;
    };

    std::variant<modifiersChanged, keyDown> value;

    bool operator==(const KeyInput&) const = default;
};

// What the tracker tells the outside.
struct KeyReport {
    struct key {
        KeyState state{};
        bool operator==(const key&) const = default;
    };
    struct escape {
        bool operator==(const escape&) const = default;
    };

    std::variant<key, escape> value;

    bool operator==(const KeyReport&) const = default;
};

// The right-hand key that a single-key shortcut watches; none for fn and the chord.
std::optional<std::uint16_t> keyCode(Shortcut shortcut);

// Whether the shortcut can still be held while `modifiers` are down: the set holds every
// member that the shortcut needs (further members do not matter).
bool canBeDown(Shortcut shortcut, Modifiers modifiers);

// Follows one shortcut through the keyboard input and says when it goes down, goes up or is
// spoiled by another key, and when Escape is pressed. A plain value.
class ShortcutTracker {
public:
    explicit ShortcutTracker(std::optional<Shortcut> shortcut = std::nullopt)
        : shortcut_(shortcut) {}

    std::optional<Shortcut> shortcut() const { return shortcut_; }
    // Every assignment, also of the same value, leaves the shortcut up without a report.
    void setShortcut(std::optional<Shortcut> shortcut);

    bool watchEscape = false;

    bool isDown() const { return isDown_; }

    // The reports for one input, in sending order (none or one).
    std::vector<KeyReport> handle(const KeyInput& input);

    // Forces the shortcut up: `key(up)` when it was down, nothing otherwise.
    std::vector<KeyReport> released();

private:
    std::vector<KeyReport> handleKeyDown(std::uint16_t keyCode);
    std::vector<KeyReport> handleModifiers(std::uint16_t keyCode, Modifiers modifiers);
    std::vector<KeyReport> combination(Modifiers required, Modifiers held);
    std::optional<bool> isDown(Shortcut shortcut, std::uint16_t keyCode, Modifiers modifiers) const;

    std::optional<Shortcut> shortcut_;
    bool isDown_ = false;
    bool reportedOtherKey_ = false;
};

} // namespace pluvo::core
