// The keymap of the X server's core keyboard, read through xkbcommon-x11 and kept current as
// the server reports changes of the keymap or of the active layout. Reading and compiling it
// takes several round trips: that happens at the first question, not when the helper starts.
#pragma once

#include "XConnection.hpp"
#include "xkb/Keymap.hpp"

#include <cstdint>
#include <memory>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::x11 {

class XKeymap {
public:
    // The core keyboard's keymap; none when the server has no usable XKB extension. The
    // keymap follows the server's changes through a handler on `x`.
    static std::unique_ptr<XKeymap> load(XConnection& x);
    ~XKeymap();
    XKeymap(const XKeymap&) = delete;
    XKeymap& operator=(const XKeymap&) = delete;

    // The keymap, read at the first call; empty when the server would not give it.
    const xkb::Keymap& keys();

private:
    XKeymap(XConnection& x, xkb_context* context, std::int32_t device);
    bool reload();
    bool handle(const xcb_generic_event_t& event);

    XConnection& x_;
    bool loaded_ = false;
    xkb_context* context_;
    std::int32_t device_;
    std::uint8_t xkbEventBase_ = 0;
    XConnection::HandlerId handler_ = 0;
    xkb::Keymap keys_;
};

} // namespace pluvo::helper::x11
