#include "PasteKey.hpp"

#include "MacKeyCodes.hpp"

#include <array>
#include <glib.h>

namespace pluvo::helper::xkb {

std::optional<std::uint16_t> keyCodeIn(xkb_keymap* keymap, xkb_layout_index_t layout,
                                       const std::string& character) {
    if (!keymap) {
        return std::nullopt;
    }
    // Exactly one character.
    const char* end = character.data() + character.size();
    gunichar wanted =
        g_utf8_get_char_validated(character.data(), static_cast<gssize>(character.size()));
    if (character.empty() || wanted == static_cast<gunichar>(-1) ||
        wanted == static_cast<gunichar>(-2) || g_utf8_next_char(character.data()) != end) {
        return std::nullopt;
    }

    // The lowest X key of each Mac code.
    std::array<xkb_keycode_t, 128> keyOfMac{};
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
         ++key) {
        const char* name = xkb_keymap_key_get_name(keymap, key);
        if (!name) {
            continue;
        }
        if (auto mac = macKeyCode(name); mac && *mac < keyOfMac.size() && !keyOfMac[*mac]) {
            keyOfMac[*mac] = key;
        }
    }

    // A keyboard state with Control held in the layout asked for.
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        return std::nullopt;
    }
    xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    xkb_mod_mask_t mods = control == XKB_MOD_INVALID ? 0 : 1u << control;
    xkb_state_update_mask(state, mods, 0, 0, 0, 0, layout);

    std::optional<std::uint16_t> found;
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
        if (count == 1 && xkb_keysym_to_utf32(syms[0]) == wanted) {
            found = mac;
        }
    }
    xkb_state_unref(state);
    return found;
}

std::optional<std::uint16_t> keyCode(const Keymap* keymap, const std::string& character) {
    if (!keymap || !*keymap) {
        return std::nullopt;
    }
    return keyCodeIn(keymap->keymap(), keymap->activeLayout(), character);
}

std::optional<std::uint32_t> evdevKeyOfV(const Keymap* keymap) {
    std::optional<std::uint16_t> mac = keyCode(keymap, "v");
    if (!mac) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> key = keymap->keycode(*mac);
    // XKB key codes are evdev codes plus 8.
    if (!key || *key < 8) {
        return std::nullopt;
    }
    return *key - 8;
}

} // namespace pluvo::helper::xkb
