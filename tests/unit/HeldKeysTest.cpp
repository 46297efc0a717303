#include "keys/HeldKeys.hpp"

#include "xkb/KeyRoles.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

using namespace pluvo::helper::keys;
using namespace pluvo::helper::xkb;
using pluvo::core::Modifiers;

TEST(KeyRoles, ModifierKeysKeepTheirPlaceOtherKeysFollowTheKeymap) {
    struct Case {
        const char* name;
        xkb_keysym_t keysym;
        KeyRole role;
    } cases[] = {
        {"RALT", XKB_KEY_Alt_R, KeyRole::option},
        {"RALT", XKB_KEY_ISO_Level3_Shift, KeyRole::option}, // AltGr
        {"RALT", XKB_KEY_Multi_key, KeyRole::option},        // Compose
        {"LALT", XKB_KEY_Alt_L, KeyRole::option},
        {"RWIN", XKB_KEY_Super_R, KeyRole::command},
        {"LWIN", XKB_KEY_Super_L, KeyRole::command},
        {"RCTL", XKB_KEY_Control_R, KeyRole::control},
        {"LCTL", XKB_KEY_Caps_Lock, KeyRole::control}, // swapped by an option: place wins
        {"RTSH", XKB_KEY_Shift_R, KeyRole::shift},
        {"LFSH", XKB_KEY_Shift_L, KeyRole::shift},
        {"I151", XKB_KEY_XF86WakeUp, KeyRole::fn}, // the Fn key of many laptops
        {"I472", XKB_KEY_NoSymbol, KeyRole::fn},   // the kernel's KEY_FN, read from evdev
        {"FK13", XKB_KEY_XF86Fn, KeyRole::fn},     // a key mapped to Fn
        {"CAPS", XKB_KEY_Control_L, KeyRole::control},
        {"CAPS", XKB_KEY_Caps_Lock, KeyRole::otherModifier},
        {"LSGT", XKB_KEY_ISO_Level3_Shift, KeyRole::option},
        {"AB04", XKB_KEY_v, KeyRole::ordinary},
        {"ESC", XKB_KEY_Escape, KeyRole::ordinary},
        {"", XKB_KEY_NoSymbol, KeyRole::ordinary},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roleOf(c.name, c.keysym), c.role) << c.name << " " << c.keysym;
    }
}

namespace {
constexpr std::uint32_t lalt = 64, ralt = 108, lsh = 50, rsh = 62, caps = 66, keyA = 38;
const HeldKeys::Key leftAlt{lalt, 58, KeyRole::option}, rightAlt{ralt, 61, KeyRole::option},
    leftShift{lsh, 56, KeyRole::shift}, rightShift{rsh, 60, KeyRole::shift},
    capsLock{caps, 57, KeyRole::otherModifier}, a{keyA, 0, KeyRole::ordinary};

KeyboardEvent flags(std::uint16_t code, Modifiers held) {
    return {KeyboardEvent::Type::flagsChanged, code, held};
}
KeyboardEvent keyDown(std::uint16_t code) {
    return {KeyboardEvent::Type::keyDown, code, {}};
}
} // namespace

TEST(HeldKeys, PressesAndReleasesBecomeMonitorEvents) {
    HeldKeys keys;
    EXPECT_EQ(keys.press(leftShift), flags(56, Modifiers::shift));
    EXPECT_EQ(keys.press(rightShift), flags(60, Modifiers::shift));
    EXPECT_EQ(keys.press(rightAlt), flags(61, (Modifiers{Modifiers::shift, Modifiers::option})));
    // A modifier seen down twice must not count as a second change.
    EXPECT_EQ(keys.press(rightAlt), std::nullopt);
    EXPECT_EQ(keys.press(capsLock), flags(57, (Modifiers{Modifiers::shift, Modifiers::option})));
    EXPECT_EQ(keys.press(a), keyDown(0));
    EXPECT_EQ(keys.press(a), keyDown(0)); // repeats are key-downs
    EXPECT_EQ(keys.release(keyA), std::nullopt);
    // One Shift key up while the other stays held keeps shift in the set.
    EXPECT_EQ(keys.release(lsh), flags(56, (Modifiers{Modifiers::shift, Modifiers::option})));
    EXPECT_EQ(keys.release(rsh), flags(60, Modifiers::option));
    EXPECT_EQ(keys.release(ralt), flags(61, Modifiers{}));
    // A release of a key never seen down (pressed before watching began) changes nothing.
    EXPECT_EQ(keys.release(lalt), std::nullopt);
}

TEST(HeldKeys, KeyCodesBeyondTheX11RangeAreHeldApart) {
    // evdev codes go past 255; a narrow table would fold KEY_FN (472) onto another key.
    const HeldKeys::Key fn{472, fnKeyCode, KeyRole::fn}, clash{472 % 256, 0, KeyRole::ordinary};
    HeldKeys keys;
    EXPECT_EQ(keys.press(fn), flags(fnKeyCode, Modifiers::fn));
    EXPECT_EQ(keys.press(clash), keyDown(0));
    EXPECT_EQ(keys.release(clash.keycode), std::nullopt);
    EXPECT_TRUE(keys.isHeld(472));
    EXPECT_EQ(keys.release(472), flags(fnKeyCode, Modifiers{}));
}

TEST(HeldKeys, ResetStartsFromTheKeysHeldNow) {
    HeldKeys keys;
    keys.press(rightAlt);
    keys.reset({leftAlt, a});
    EXPECT_FALSE(keys.isHeld(ralt));
    EXPECT_TRUE(keys.isHeld(keyA));
    EXPECT_EQ(keys.modifiers(), Modifiers::option);
    EXPECT_EQ(keys.press(leftAlt), std::nullopt);
    EXPECT_EQ(keys.release(ralt), std::nullopt);
    EXPECT_EQ(keys.release(lalt), flags(58, Modifiers{}));
}
