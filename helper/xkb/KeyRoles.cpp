#include "KeyRoles.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace pluvo::helper::xkb {

namespace {

struct ModifierKeysym {
    xkb_keysym_t keysym;
    KeyRole role;
    bool heldShift; // shifts the keyboard while held
};

constexpr ModifierKeysym modifierKeysyms[] = {
    {XKB_KEY_Shift_L, KeyRole::shift, true},
    {XKB_KEY_Shift_R, KeyRole::shift, true},
    {XKB_KEY_Control_L, KeyRole::control, true},
    {XKB_KEY_Control_R, KeyRole::control, true},
    {XKB_KEY_Alt_L, KeyRole::option, true},
    {XKB_KEY_Alt_R, KeyRole::option, true},
    {XKB_KEY_Meta_L, KeyRole::option, true},
    {XKB_KEY_Meta_R, KeyRole::option, true},
    {XKB_KEY_ISO_Level3_Shift, KeyRole::option, true},
    {XKB_KEY_Mode_switch, KeyRole::option, true},
    {XKB_KEY_Super_L, KeyRole::command, true},
    {XKB_KEY_Super_R, KeyRole::command, true},
    {XKB_KEY_Hyper_L, KeyRole::command, true},
    {XKB_KEY_Hyper_R, KeyRole::command, true},
    {XKB_KEY_ISO_Level5_Shift, KeyRole::otherModifier, true},
    {XKB_KEY_XF86Fn, KeyRole::fn, false},
    {XKB_KEY_Caps_Lock, KeyRole::otherModifier, false},
    {XKB_KEY_Shift_Lock, KeyRole::otherModifier, false},
};

const ModifierKeysym* find(xkb_keysym_t keysym) {
    for (const ModifierKeysym& entry : modifierKeysyms) {
        if (entry.keysym == keysym) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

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
    if (name == "I151" || name == "I472") {
        return KeyRole::fn;
    }
    const ModifierKeysym* entry = find(keysym);
    return entry ? entry->role : KeyRole::ordinary;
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

bool shiftsWhileHeld(xkb_keysym_t keysym) {
    const ModifierKeysym* entry = find(keysym);
    return entry && entry->heldShift;
}

} // namespace pluvo::helper::xkb
