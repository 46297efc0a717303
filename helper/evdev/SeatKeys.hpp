// The keys held on all of a seat's keyboards together, as the compositor would see them: a key
// counts as held while any keyboard holds it, so a press is reported when the first keyboard
// presses it and a release when the last one lets go. Pure logic; codes are Linux input codes.
#pragma once

#include "pluvo/core/desktop/KeySource.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pluvo::helper::evdev {

class SeatKeys {
public:
    using Device = int;

    // A key event of one keyboard (value 0 release, 1 press, 2 the kernel's auto-repeat), as
    // the key change of the seat: none when the seat's state does not change (a second
    // keyboard presses a held key) or the event makes no sense (a repeat of a key not held).
    std::optional<core::RawKey> event(Device device, std::uint16_t code, std::int32_t value);

    // A keyboard starts with the keys it holds now; they change nothing that is reported.
    void add(Device device, const std::set<std::uint16_t>& held);

    // A keyboard went away: the releases of the keys only it held.
    std::vector<core::RawKey> remove(Device device);

    // The keys the keyboard holds now, read from the device: the releases that never arrived.
    // Keys it holds that no press was seen for are taken in silently.
    std::vector<core::RawKey> resync(Device device, const std::set<std::uint16_t>& held);

    // The key codes held on the seat (Linux input codes).
    std::vector<std::uint16_t> held() const;

    void clear() { devices_.clear(), count_.clear(); }

private:
    std::optional<core::RawKey> press(Device device, std::uint16_t code);
    std::optional<core::RawKey> release(Device device, std::uint16_t code);

    std::map<Device, std::set<std::uint16_t>> devices_;
    std::map<std::uint16_t, int> count_;
};

// XKB key codes are Linux input codes plus 8.
inline constexpr std::uint32_t xkbCode(std::uint16_t code) {
    return std::uint32_t(code) + 8;
}

} // namespace pluvo::helper::evdev
