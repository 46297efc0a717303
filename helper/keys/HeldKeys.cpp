#include "HeldKeys.hpp"

namespace pluvo::helper::keys {

std::optional<KeyboardEvent> HeldKeys::press(const Key& key) {
    if (key.role == xkb::KeyRole::ordinary) {
        held_[key.keycode] = key;
        return KeyboardEvent{KeyboardEvent::Type::keyDown, key.macCode, {}};
    }
    if (held_.contains(key.keycode)) {
        return std::nullopt;
    }
    held_[key.keycode] = key;
    return KeyboardEvent{KeyboardEvent::Type::flagsChanged, key.macCode, modifiers()};
}

std::optional<KeyboardEvent> HeldKeys::release(std::uint32_t keycode) {
    auto it = held_.find(keycode);
    if (it == held_.end()) {
        return std::nullopt;
    }
    Key key = it->second;
    held_.erase(it);
    if (key.role == xkb::KeyRole::ordinary) {
        return std::nullopt;
    }
    // The role it had when it went down: a layout switched meanwhile does not change it.
    return KeyboardEvent{KeyboardEvent::Type::flagsChanged, key.macCode, modifiers()};
}

void HeldKeys::reset(const std::vector<Key>& held) {
    held_.clear();
    for (const Key& key : held) {
        held_[key.keycode] = key;
    }
}

core::Modifiers HeldKeys::modifiers() const {
    core::Modifiers set;
    for (const auto& [keycode, key] : held_) {
        set = set | xkb::memberOf(key.role);
    }
    return set;
}

} // namespace pluvo::helper::keys
