// The keymap of the X server's core keyboard, read through xkbcommon-x11 and kept current as
// the server reports changes of the keymap or of the active layout.
#pragma once

#include "XConnection.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::x11 {

class Keymap {
public:
    // The core keyboard's keymap; none when the server has no usable XKB extension. The
    // keymap follows the server's changes through a handler on `x`.
    static std::unique_ptr<Keymap> load(XConnection& x);
    ~Keymap();
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;

    // The Mac key code of the physical key with this X key code, or none.
    std::optional<std::uint16_t> macCode(xcb_keycode_t keycode) const;

    // The lowest X key code of the physical key with this Mac key code, or none.
    std::optional<xcb_keycode_t> keycode(std::uint16_t macCode) const;

    // The xkbcommon keymap and state (the active layout and modifiers of the server).
    xkb_keymap* keymap() const { return keymap_; }
    xkb_state* state() const { return state_; }
    xkb_layout_index_t activeLayout() const;

private:
    Keymap(XConnection& x, xkb_context* context, std::int32_t device);
    bool reload();
    bool handle(const xcb_generic_event_t& event);

    XConnection& x_;
    xkb_context* context_;
    std::int32_t device_;
    std::uint8_t xkbEventBase_ = 0;
    XConnection::HandlerId handler_ = 0;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::array<std::int32_t, 256> macByKeycode_{}; // -1 where the key has no Mac code
};

} // namespace pluvo::helper::x11
