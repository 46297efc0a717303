#include "XKeymap.hpp"

// xcb/xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

namespace pluvo::helper::x11 {

std::unique_ptr<XKeymap> XKeymap::load(XConnection& x) {
    if (!x.usable()) {
        return nullptr;
    }
    std::uint8_t eventBase = 0;
    if (!xkb_x11_setup_xkb_extension(
            x.raw(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &eventBase, nullptr)) {
        return nullptr;
    }
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(x.raw());
    if (device < 0) {
        return nullptr;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        return nullptr;
    }
    // xkbcommon logs to standard error unless told otherwise.
    xkb_context_set_log_fn(context, [](xkb_context*, xkb_log_level, const char*, va_list) {});
    std::unique_ptr<XKeymap> keymap(new XKeymap(x, context, device));
    keymap->xkbEventBase_ = eventBase;

    // Follow changes of the keymap and of the active layout.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t mapParts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
        XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events(x.raw(), static_cast<xcb_xkb_device_spec_t>(device), events, 0, events,
                          mapParts, mapParts, nullptr);
    XKeymap* self = keymap.get();
    keymap->handler_ =
        x.addHandler([self](const xcb_generic_event_t& e) { return self->handle(e); });
    return keymap;
}

XKeymap::XKeymap(XConnection& x, xkb_context* context, std::int32_t device)
    : x_(x), context_(context), device_(device) {}

XKeymap::~XKeymap() {
    if (handler_) {
        x_.removeHandler(handler_);
    }
    keys_.replace(nullptr, nullptr);
    xkb_context_unref(context_);
}

const xkb::Keymap& XKeymap::keys() {
    if (!loaded_) {
        loaded_ = true;
        reload();
    }
    return keys_;
}

bool XKeymap::reload() {
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context_, x_.raw(), device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        return false;
    }
    xkb_state* state = xkb_x11_state_new_from_device(keymap, x_.raw(), device_);
    if (!state) {
        xkb_keymap_unref(keymap);
        return false;
    }
    keys_.replace(keymap, state);
    return true;
}

bool XKeymap::handle(const xcb_generic_event_t& event) {
    if (eventType(event) != xkbEventBase_) {
        return false;
    }
    // Every XKB event shares this header; its kind is the second byte.
    struct Header {
        std::uint8_t responseType;
        std::uint8_t xkbType;
        std::uint16_t sequence;
        xcb_timestamp_t time;
        std::uint8_t deviceID;
    };
    const auto& header = reinterpret_cast<const Header&>(event);
    if (header.deviceID != device_ || !loaded_) {
        return true; // a keymap read later is read as it is then
    }
    switch (header.xkbType) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY: {
        const auto& notify = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t&>(event);
        if (notify.changed & XCB_XKB_NKN_DETAIL_KEYCODES) {
            reload();
        }
        break;
    }
    case XCB_XKB_MAP_NOTIFY:
        reload();
        break;
    case XCB_XKB_STATE_NOTIFY: {
        if (!keys_.state()) {
            break; // no keymap to follow
        }
        const auto& notify = reinterpret_cast<const xcb_xkb_state_notify_event_t&>(event);
        xkb_state_update_mask(keys_.state(), notify.baseMods, notify.latchedMods, notify.lockedMods,
                              static_cast<xkb_layout_index_t>(notify.baseGroup),
                              static_cast<xkb_layout_index_t>(notify.latchedGroup),
                              notify.lockedGroup);
        break;
    }
    default:
        break;
    }
    return true;
}

} // namespace pluvo::helper::x11
