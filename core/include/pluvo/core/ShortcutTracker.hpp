// The push-to-talk shortcut tracker: turns keyboard input into key reports. Pure logic.
#pragma once

#include <cstdint>
#include <initializer_list>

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

} // namespace pluvo::core
