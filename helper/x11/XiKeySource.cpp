#include "XiKeySource.hpp"

#include "loop/MainQueue.hpp"
#include "xkb/KeyRoles.hpp"

#include <algorithm>
#include <xcb/xinput.h>
// xcb/xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace pluvo::helper::x11 {

bool hasXInput2(XConnection& x) {
    if (!x.usable()) {
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.raw(), &xcb_input_id);
    if (!extension || !extension->present) {
        return false;
    }
    // The server delivers raw events by the rules of the version the client announces.
    auto version =
        reply(xcb_input_xi_query_version_reply, x.raw(), xcb_input_xi_query_version(x.raw(), 2, 2));
    return version && version->major_version >= 2;
}

std::unique_ptr<XiKeySource> XiKeySource::open(XConnection& x, XKeymap& keymap) {
    if (!hasXInput2(x)) {
        return nullptr;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.raw(), &xcb_input_id);
    return std::unique_ptr<XiKeySource>(new XiKeySource(x, keymap, extension->major_opcode));
}

XiKeySource::XiKeySource(XConnection& x, XKeymap& keymap, std::uint8_t opcode)
    : x_(x), keymap_(keymap), opcode_(opcode) {
    handler_ = x_.addHandler([this](const xcb_generic_event_t& e) { return handle(e); });
}

XiKeySource::~XiKeySource() {
    stopRepeat();
    x_.removeHandler(handler_);
}

bool XiKeySource::available() {
    return hasXInput2(x_);
}

bool XiKeySource::start(Sink sink) {
    if (!selected_ && !select(true)) {
        return false;
    }
    sink_ = std::move(sink);
    return true;
}

void XiKeySource::stop() {
    if (selected_) {
        select(false);
    }
    sink_ = nullptr;
}

std::vector<std::uint32_t> XiKeySource::keysHeld() {
    std::vector<xcb_keycode_t> held = x_.keysHeld();
    return {held.begin(), held.end()};
}

std::optional<core::KeyDescription> XiKeySource::describe(std::uint32_t keycode) {
    return keymap_.keys().describe(keycode);
}

bool XiKeySource::select(bool on) {
    stopRepeat();
    if (!x_.usable()) {
        selected_ = false;
        return false;
    }
    struct {
        xcb_input_event_mask_t header;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           on ? std::uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE)
              : 0u};
    auto cookie = xcb_input_xi_select_events_checked(x_.raw(), x_.root(), 1, &mask.header);
    XPtr<xcb_generic_error_t> error(xcb_request_check(x_.raw(), cookie));
    if (error && on) {
        return false;
    }
    selected_ = on;
    return true;
}

bool XiKeySource::handle(const xcb_generic_event_t& event) {
    if (event.response_type != XCB_GE_GENERIC) {
        return false;
    }
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if (generic.extension != opcode_ || (generic.event_type != XCB_INPUT_RAW_KEY_PRESS &&
                                         generic.event_type != XCB_INPUT_RAW_KEY_RELEASE)) {
        return false;
    }
    const auto& raw = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(event);
    if (!selected_ || raw.detail > 255) {
        return true;
    }
    const auto keycode = static_cast<xcb_keycode_t>(raw.detail);
    const bool press = generic.event_type == XCB_INPUT_RAW_KEY_PRESS;
    // The helper's own keys (the paste chord) are not the user's: they neither count nor
    // change what the user holds.
    if (x_.takeOwnKey(raw.sequence, press, keycode)) {
        return true;
    }
    if (press) {
        if (sink_) {
            sink_({keycode, core::RawKey::Action::press});
        }
        std::optional<core::KeyDescription> key = describe(keycode);
        if (selected_ && xkb::roleOf(key ? key->name : std::string_view(), key ? key->keysym : 0) ==
                             xkb::KeyRole::ordinary) {
            startRepeat(keycode);
        }
    } else {
        if (repeating_ == keycode) {
            stopRepeat();
        }
        if (sink_) {
            sink_({keycode, core::RawKey::Action::release});
        }
    }
    return true;
}

// Like the server's own repeat: the key pressed last repeats while it is held, if the
// controls let it; a key that does not repeat leaves the repeat of an earlier key running.
void XiKeySource::startRepeat(xcb_keycode_t keycode) {
    if (!x_.usable()) {
        return;
    }
    auto controls = reply(xcb_xkb_get_controls_reply, x_.raw(),
                          xcb_xkb_get_controls(x_.raw(), XCB_XKB_ID_USE_CORE_KBD));
    if (!controls || !(controls->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) ||
        !(controls->perKeyRepeat[keycode / 8] & (1u << (keycode % 8))) ||
        controls->repeatInterval == 0) {
        return;
    }
    stopRepeat();
    repeating_ = keycode;
    repeatInterval_ = controls->repeatInterval / 1000.0;
    repeatTimer_ =
        SourceHandle::once(x_.context(), controls->repeatDelay / 1000.0, [this] { repeatOnce(); });
}

void XiKeySource::stopRepeat() {
    repeatTimer_.reset();
    repeating_.reset();
}

void XiKeySource::repeatOnce() {
    std::optional<xcb_keycode_t> key = repeating_;
    repeating_.reset();
    if (!key || !selected_) {
        return;
    }
    // A release that never arrived must not repeat the key for ever.
    auto down = x_.keysHeld();
    if (std::find(down.begin(), down.end(), *key) == down.end()) {
        return;
    }
    // A new timer runs at the repeat interval while the key stays down.
    repeating_ = key;
    repeatTimer_ = SourceHandle::once(x_.context(), repeatInterval_, [this] { repeatOnce(); });
    if (sink_) {
        sink_({*key, core::RawKey::Action::repeat});
    }
}

} // namespace pluvo::helper::x11
