/*
 * Builds the paste chord on X11 and posts it through XTEST. keyCodeIn records the lowest X key for
 * each Mac code, then scans the Mac codes upward, with Control held in the given layout, for a key
 * that types exactly one wanted character. keyCode passes it the server's keymap and active
 * layout. sendPaste gets the Mac code of V from core::pasteKeyCode, using keyCode as the lookup,
 * and maps it and Control to X keys. It adds Shift when isTerminal matches the focused window's
 * WM_CLASS, then posts the chord between releasing and re-pressing the user's held modifiers.
 */
#include "Keystroke.hpp"

#include "pluvo/core/Paster.hpp"
#include "x11/ActiveWindow.hpp"
#include "x11/MacKeyCodes.hpp"

#include <algorithm>
#include <array>
#include <glib.h>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace pluvo::helper::pasting {

namespace {

// Mac codes of the keys the chord uses.
constexpr std::uint16_t leftControl = 59, rightControl = 62, leftShift = 56, rightShift = 60;

// Terminal emulators that paste the clipboard with Control+Shift+V, by WM_CLASS instance or
// class, in lower case.
constexpr std::string_view terminals[] = {
    "alacritty",
    "com.gexperts.tilix",
    "com.mitchellh.ghostty",
    "com.raggesilver.blackbox",
    "com.system76.cosmicterm",
    "contour",
    "cool-retro-term",
    "cosmic-term",
    "deepin-terminal",
    "foot",
    "footclient",
    "ghostty",
    "gnome-terminal",
    "gnome-terminal-server",
    "guake",
    "io.elementary.terminal",
    "kgx",
    "kitty",
    "konsole",
    "lxterminal",
    "mate-terminal",
    "org.gnome.console",
    "org.gnome.ptyxis",
    "org.gnome.terminal",
    "org.kde.konsole",
    "org.wezfurlong.wezterm",
    "ptyxis",
    "qterminal",
    "rio",
    "roxterm",
    "sakura",
    "st",
    "st-256color",
    "tabby",
    "terminator",
    "terminology",
    "termite",
    "tilda",
    "tilix",
    "wezterm",
    "wezterm-gui",
    "x-terminal-emulator",
    "xfce4-terminal",
    "yakuake",
};

// Keys that shift the keyboard while held (locks are left alone).
bool isHeldModifier(xkb_keysym_t sym) {
    // Lock keysyms such as Caps_Lock fall to the default case, so sendPaste never releases or
    // re-presses a held lock.
    switch (sym) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R:
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R:
    case XKB_KEY_Hyper_L:
    case XKB_KEY_Hyper_R:
    case XKB_KEY_ISO_Level3_Shift:
    case XKB_KEY_ISO_Level5_Shift:
    case XKB_KEY_Mode_switch:
        return true;
    default:
        return false;
    }
}

// The modifier keys held down now, in key code order.
std::vector<xcb_keycode_t> heldModifiers(x11::XConnection& x, xkb_keymap* keymap) {
    std::vector<xcb_keycode_t> held = x.keysHeld();
    std::erase_if(held, [keymap](xcb_keycode_t key) {
        const xkb_keysym_t* syms = nullptr;
        // Only level 0 of layout 0 is checked, so a key counts by its base symbol. A key with no
        // symbols there is dropped from the list.
        int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms);
        return count <= 0 || !std::any_of(syms, syms + count, isHeldModifier);
    });
    return held;
}

// Returns the X key of the first listed Mac code that the keymap maps. For example, left Control
// (59) is tried before right Control (62). Returns none when neither is mapped.
std::optional<xcb_keycode_t> firstKey(const x11::Keymap& keymap,
                                      std::initializer_list<std::uint16_t> macCodes) {
    for (std::uint16_t code : macCodes) {
        if (auto key = keymap.keycode(code)) {
            return key;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::uint16_t> keyCodeIn(xkb_keymap* keymap, xkb_layout_index_t layout,
                                       const std::string& character) {
    if (!keymap) {
        return std::nullopt;
    }
    // Exactly one character.
    const char* end = character.data() + character.size();
    // A result of -1 or -2 means invalid or truncated UTF-8. The next-char check rejects anything
    // longer than one character, such as "vv".
    gunichar wanted = g_utf8_get_char_validated(character.data(), character.size());
    if (character.empty() || wanted == static_cast<gunichar>(-1) ||
        wanted == static_cast<gunichar>(-2) || g_utf8_next_char(character.data()) != end) {
        return std::nullopt;
    }

    // The lowest X key of each Mac code.
    std::array<xkb_keycode_t, 128> keyOfMac{};
    // The keycode range is inclusive. Because keys are visited in ascending order and an empty
    // slot is filled only once, the lowest X key wins. Mac codes of 128 or more are ignored.
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
         ++key) {
        const char* name = xkb_keymap_key_get_name(keymap, key);
        if (!name) {
            continue;
        }
        if (auto mac = x11::macKeyCode(name); mac && *mac < keyOfMac.size() && !keyOfMac[*mac]) {
            keyOfMac[*mac] = key;
        }
    }

    // A keyboard state with Control held in the layout asked for.
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        return std::nullopt;
    }
    xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    // Control goes in the depressed mask and `layout` is the locked group, so levels are read as
    // if the user held Control in that layout. A keymap without a Control modifier gets an empty
    // mask.
    xkb_mod_mask_t mods = control == XKB_MOD_INVALID ? 0 : 1u << control;
    xkb_state_update_mask(state, mods, 0, 0, 0, 0, layout);

    std::optional<std::uint16_t> found;
    // The loop stops at the first match, so when several keys type the character the lowest Mac
    // code is returned.
    for (std::uint16_t mac = 0; mac < keyOfMac.size() && !found; ++mac) {
        xkb_keycode_t key = keyOfMac[mac];
        if (!key) {
            continue;
        }
        xkb_layout_index_t keyLayout = xkb_state_key_get_layout(state, key);
        xkb_level_index_t level = xkb_state_key_get_level(state, key, keyLayout);
        if (keyLayout == XKB_LAYOUT_INVALID || level == XKB_LEVEL_INVALID) {
            continue;
        }
        const xkb_keysym_t* syms = nullptr;
        int count = xkb_keymap_key_get_syms_by_level(keymap, key, keyLayout, level, &syms);
        // Levels that yield several keysyms are skipped. Only a single keysym whose Unicode value
        // equals `wanted` counts.
        if (count == 1 && xkb_keysym_to_utf32(syms[0]) == wanted) {
            found = mac;
        }
    }
    xkb_state_unref(state);
    return found;
}

std::optional<std::uint16_t> keyCode(const x11::Keymap* keymap, const std::string& character) {
    if (!keymap) {
        return std::nullopt;
    }
    return keyCodeIn(keymap->keymap(), keymap->activeLayout(), character);
}

bool isTerminal(const std::optional<std::string>& instance,
                const std::optional<std::string>& className) {
    for (const auto& name : {instance, className}) {
        if (!name) {
            continue;
        }
        // g_ascii_strdown lowercases only ASCII letters, so "Alacritty" matches "alacritty". The
        // copy is freed before the result is used.
        gchar* lower = g_ascii_strdown(name->c_str(), -1);
        bool known = std::find(std::begin(terminals), std::end(terminals),
                               std::string_view(lower)) != std::end(terminals);
        g_free(lower);
        if (known) {
            return true;
        }
    }
    return false;
}

bool sendPaste(x11::XConnection* x, const x11::Keymap* keymap) {
    if (!x || !x->usable() || !keymap) {
        return false;
    }
    xcb_connection_t* c = x->raw();
    // Without the XTEST extension no key can be posted.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        return false;
    }
    const std::uint16_t mac = core::pasteKeyCode(
        [keymap](const std::string& character) { return keyCode(keymap, character); });
    // Both V and Control must map to X keys. Shift is sought only for terminals, and a missing
    // Shift key still leaves plain Control+V.
    std::optional<xcb_keycode_t> v = keymap->keycode(mac);
    std::optional<xcb_keycode_t> control = firstKey(*keymap, {leftControl, rightControl});
    if (!v || !control) {
        return false;
    }
    std::optional<xcb_keycode_t> shift;
    if (auto front = x11::activeWindow(*x);
        front && isTerminal(front->instanceName, front->className)) {
        shift = firstKey(*keymap, {leftShift, rightShift});
    }
    // The held modifiers are read before anything is posted, so each one can be released first and
    // pressed again afterwards.
    const std::vector<xcb_keycode_t> held = heldModifiers(*x, keymap->keymap());

    // Posted as the helper's own keys: the keyboard monitors pass them by, so the chord and
    // the user's modifiers let go and pressed again never reach the shortcut.
    x->beginOwnKeys();
    auto post = [x](std::uint8_t type, xcb_keycode_t key) {
        x->postOwnKey(type == XCB_KEY_PRESS, key);
    };
    for (xcb_keycode_t key : held) {
        post(XCB_KEY_RELEASE, key);
    }
    // Control, and Shift when present, go down before V, so the client sees V with those modifiers
    // in effect.
    post(XCB_KEY_PRESS, *control);
    if (shift) {
        post(XCB_KEY_PRESS, *shift);
    }
    post(XCB_KEY_PRESS, *v);
    xcb_flush(c);
    // The flush pushes the presses out before the 8 ms pause, so V is held for that long before
    // its release is queued.
    usleep(8000);
    post(XCB_KEY_RELEASE, *v);
    if (shift) {
        post(XCB_KEY_RELEASE, *shift);
    }
    // Releases run in the reverse order of the presses: V, then Shift, then Control.
    post(XCB_KEY_RELEASE, *control);
    for (xcb_keycode_t key : held) {
        post(XCB_KEY_PRESS, key);
    }
    // One round trip: the server has taken every event once it answers.
    auto focus = x11::reply(xcb_get_input_focus_reply, c, xcb_get_input_focus(c));
    // Success needs a reply to the focus request and a connection that is still usable after the
    // round trip.
    return focus != nullptr && x->usable();
}

} // namespace pluvo::helper::pasting
