#include "HeldKeys.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace pluvo::helper::keys {

KeyRole roleOf(std::string_view name, xkb_keysym_t keysym) {
    if (name == "LFSH" || name == "RTSH") {
        return KeyRole::shift;
    }
    if (name == "LCTL" || name == "RCTL") {
        return KeyRole::control;
    }
    if (name == "LALT" || name == "RALT") {
        return KeyRole::option;
    }
    if (name == "LWIN" || name == "RWIN") {
        return KeyRole::command;
    }
    if (name == "I151") {
        return KeyRole::fn;
    }
    switch (keysym) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
        return KeyRole::shift;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
        return KeyRole::control;
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R:
    case XKB_KEY_ISO_Level3_Shift:
    case XKB_KEY_Mode_switch:
        return KeyRole::option;
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R:
    case XKB_KEY_Hyper_L:
    case XKB_KEY_Hyper_R:
        return KeyRole::command;
    case XKB_KEY_XF86Fn:
        return KeyRole::fn;
    case XKB_KEY_Caps_Lock:
    case XKB_KEY_Shift_Lock:
    case XKB_KEY_ISO_Level5_Shift:
        return KeyRole::otherModifier;
    default:
        return KeyRole::ordinary;
    }
}

core::Modifiers memberOf(KeyRole role) {
    switch (role) {
    case KeyRole::fn:
        return core::Modifiers::fn;
    case KeyRole::option:
        return core::Modifiers::option;
    case KeyRole::command:
        return core::Modifiers::command;
    case KeyRole::control:
        return core::Modifiers::control;
    case KeyRole::shift:
        return core::Modifiers::shift;
    case KeyRole::ordinary:
    case KeyRole::otherModifier:
        break;
    }
    return {};
}

std::optional<KeyboardEvent> HeldKeys::press(const Key& key) {
    if (key.role == KeyRole::ordinary) {
        held_[key.keycode] = key;
        return KeyboardEvent{KeyboardEvent::Type::keyDown, key.macCode, {}};
    }
    if (held_[key.keycode]) {
        return std::nullopt;
    }
    held_[key.keycode] = key;
    return KeyboardEvent{KeyboardEvent::Type::flagsChanged, key.macCode, modifiers()};
}

std::optional<KeyboardEvent> HeldKeys::release(std::uint8_t keycode) {
    std::optional<Key> key = held_[keycode];
    held_[keycode].reset();
    if (!key || key->role == KeyRole::ordinary) {
        return std::nullopt;
    }
    // The role it had when it went down: a layout switched meanwhile does not change it.
    return KeyboardEvent{KeyboardEvent::Type::flagsChanged, key->macCode, modifiers()};
}

void HeldKeys::reset(const std::vector<Key>& held) {
    held_.fill(std::nullopt);
    for (const Key& key : held) {
        held_[key.keycode] = key;
    }
}

core::Modifiers HeldKeys::modifiers() const {
    core::Modifiers set;
    for (const auto& key : held_) {
        if (key) {
            set = set | memberOf(key->role);
        }
    }
    return set;
}

} // namespace pluvo::helper::keys
