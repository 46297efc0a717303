#include "SeatKeys.hpp"

namespace pluvo::helper::evdev {

using core::RawKey;

std::optional<RawKey> SeatKeys::press(Device device, std::uint16_t code) {
    if (!devices_[device].insert(code).second) {
        return std::nullopt;
    }
    if (count_[code]++ > 0) {
        return std::nullopt;
    }
    return RawKey{xkbCode(code), RawKey::Action::press};
}

std::optional<RawKey> SeatKeys::release(Device device, std::uint16_t code) {
    auto found = devices_.find(device);
    if (found == devices_.end() || found->second.erase(code) == 0) {
        return std::nullopt;
    }
    auto count = count_.find(code);
    if (count == count_.end() || --count->second > 0) {
        return std::nullopt;
    }
    count_.erase(count);
    return RawKey{xkbCode(code), RawKey::Action::release};
}

std::optional<RawKey> SeatKeys::event(Device device, std::uint16_t code, std::int32_t value) {
    switch (value) {
    case 0:
        return release(device, code);
    case 1:
        return press(device, code);
    case 2: {
        auto found = devices_.find(device);
        if (found == devices_.end() || !found->second.contains(code)) {
            return std::nullopt;
        }
        return RawKey{xkbCode(code), RawKey::Action::repeat};
    }
    default:
        return std::nullopt;
    }
}

void SeatKeys::add(Device device, const std::set<std::uint16_t>& held) {
    remove(device);
    for (std::uint16_t code : held) {
        press(device, code);
    }
    devices_[device];
}

std::vector<RawKey> SeatKeys::remove(Device device) {
    std::vector<RawKey> out;
    auto found = devices_.find(device);
    if (found == devices_.end()) {
        return out;
    }
    std::set<std::uint16_t> held = found->second;
    for (std::uint16_t code : held) {
        if (auto key = release(device, code)) {
            out.push_back(*key);
        }
    }
    devices_.erase(device);
    return out;
}

std::vector<RawKey> SeatKeys::resync(Device device, const std::set<std::uint16_t>& held) {
    std::vector<RawKey> out;
    std::set<std::uint16_t> before = devices_[device];
    for (std::uint16_t code : before) {
        if (!held.contains(code)) {
            if (auto key = release(device, code)) {
                out.push_back(*key);
            }
        }
    }
    for (std::uint16_t code : held) {
        if (!before.contains(code)) {
            devices_[device].insert(code);
            ++count_[code];
        }
    }
    return out;
}

std::vector<std::uint16_t> SeatKeys::held() const {
    std::vector<std::uint16_t> out;
    for (const auto& [code, count] : count_) {
        if (count > 0) {
            out.push_back(code);
        }
    }
    return out;
}

} // namespace pluvo::helper::evdev
