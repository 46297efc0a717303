#include "Keymap.hpp"

#include "MacKeyCodes.hpp"

#include <algorithm>

namespace pluvo::helper::xkb {

Keymap::~Keymap() {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
}

void Keymap::replace(xkb_keymap* keymap, xkb_state* state) {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    macByKeycode_.clear();
    if (!keymap_) {
        return;
    }
    xkb_keycode_t max = xkb_keymap_max_keycode(keymap_);
    // Key codes are small in practice; a hostile keymap cannot make this table huge.
    macByKeycode_.assign(std::min<xkb_keycode_t>(max, 0xFFFF) + 1, -1);
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap_); key < macByKeycode_.size(); ++key) {
        if (const char* name = xkb_keymap_key_get_name(keymap_, key)) {
            if (auto code = macKeyCode(name)) {
                macByKeycode_[key] = *code;
            }
        }
    }
}

std::optional<std::uint16_t> Keymap::macCode(std::uint32_t keycode) const {
    if (keycode >= macByKeycode_.size() || macByKeycode_[keycode] < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(macByKeycode_[keycode]);
}

std::optional<std::uint32_t> Keymap::keycode(std::uint16_t macCode) const {
    for (std::size_t key = 0; key < macByKeycode_.size(); ++key) {
        if (macByKeycode_[key] == macCode) {
            return static_cast<std::uint32_t>(key);
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Keymap::keycodeNamed(const char* name) const {
    if (!keymap_) {
        return std::nullopt;
    }
    xkb_keycode_t key = xkb_keymap_key_by_name(keymap_, name);
    if (key == XKB_KEYCODE_INVALID) {
        return std::nullopt;
    }
    return key;
}

std::optional<core::KeyDescription> Keymap::describe(std::uint32_t keycode) const {
    if (!keymap_ || !state_) {
        return std::nullopt;
    }
    const char* name = xkb_keymap_key_get_name(keymap_, keycode);
    if (!name) {
        return std::nullopt;
    }
    core::KeyDescription key{name, 0};
    xkb_layout_index_t layout = xkb_state_key_get_layout(state_, keycode);
    const xkb_keysym_t* syms = nullptr;
    if (layout != XKB_LAYOUT_INVALID &&
        xkb_keymap_key_get_syms_by_level(keymap_, keycode, layout, 0, &syms) > 0) {
        key.keysym = syms[0];
    }
    return key;
}

xkb_layout_index_t Keymap::activeLayout() const {
    if (!keymap_ || !state_) {
        return 0;
    }
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(keymap_); ++layout) {
        if (xkb_state_layout_index_is_active(state_, layout, XKB_STATE_LAYOUT_EFFECTIVE) > 0) {
            return layout;
        }
    }
    return 0;
}

} // namespace pluvo::helper::xkb
