// A keyboard's XKB keymap and state, with the Mac key code of each physical key. Each backend
// fills it from its own source (the X server's core keyboard, a Wayland seat's keymap) and
// keeps it current. Key codes are XKB key codes of any width.
#pragma once

#include "pluvo/core/desktop/KeySource.hpp"

#include <cstdint>
#include <optional>
#include <vector>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::xkb {

class Keymap {
public:
    Keymap() = default;
    ~Keymap();
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;

    // Takes over the caller's references to `keymap` and `state`, dropping the old ones.
    void replace(xkb_keymap* keymap, xkb_state* state);

    // Whether a keymap is held.
    explicit operator bool() const { return keymap_ != nullptr; }

    // The Mac key code of the physical key with this key code, or none.
    std::optional<std::uint16_t> macCode(std::uint32_t keycode) const;

    // The lowest key code of the physical key with this Mac key code, or none.
    std::optional<std::uint32_t> keycode(std::uint16_t macCode) const;

    // The lowest key code with this XKB name, or none.
    std::optional<std::uint32_t> keycodeNamed(const char* name) const;

    // The key's XKB name and its first keysym on the layout the state makes active.
    std::optional<core::KeyDescription> describe(std::uint32_t keycode) const;

    xkb_keymap* keymap() const { return keymap_; }
    xkb_state* state() const { return state_; }
    xkb_layout_index_t activeLayout() const;

private:
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::vector<std::int32_t> macByKeycode_; // -1 where the key has no Mac code
};

} // namespace pluvo::helper::xkb
