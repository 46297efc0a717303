#include "GlobalKeyboard.hpp"

#include <xcb/xinput.h>
// xcb/xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace pluvo::helper::keys {

std::unique_ptr<GlobalKeyboard> GlobalKeyboard::open(x11::XConnection& x, x11::Keymap& keymap) {
    if (!x.usable()) {
        return nullptr;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.raw(), &xcb_input_id);
    if (!extension || !extension->present) {
        return nullptr;
    }
    // The server delivers raw events by the rules of the version the client announces.
    auto version = x11::reply(xcb_input_xi_query_version_reply, x.raw(),
                              xcb_input_xi_query_version(x.raw(), 2, 2));
    if (!version || version->major_version < 2) {
        return nullptr;
    }
    return std::unique_ptr<GlobalKeyboard>(new GlobalKeyboard(x, keymap, extension->major_opcode));
}

GlobalKeyboard::GlobalKeyboard(x11::XConnection& x, x11::Keymap& keymap, std::uint8_t opcode)
    : x_(x), keymap_(keymap), opcode_(opcode) {
    handler_ = x_.addHandler([this](const xcb_generic_event_t& e) { return handle(e); });
}

GlobalKeyboard::~GlobalKeyboard() {
    stopRepeat();
    x_.removeHandler(handler_);
}

std::optional<GlobalKeyboard::Token> GlobalKeyboard::addMonitor(std::uint64_t mask,
                                                                Handler handler) {
    if (!x_.usable() || (!selected_ && !select(true))) {
        return std::nullopt;
    }
    Token token = nextToken_++;
    monitors_.push_back({token, {mask, std::move(handler)}});
    return token;
}

void GlobalKeyboard::removeMonitor(Token token) {
    std::erase_if(monitors_, [token](const auto& m) { return m.first == token; });
    if (monitors_.empty() && selected_) {
        select(false);
    }
}

bool GlobalKeyboard::select(bool on) {
    stopRepeat();
    if (!x_.usable()) {
        selected_ = false;
        held_.reset({});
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
    x11::XPtr<xcb_generic_error_t> error(xcb_request_check(x_.raw(), cookie));
    if (error && on) {
        return false;
    }
    selected_ = on;
    if (on) {
        // Keys held before the selection are known from the server's state; events that
        // arrive after this repeat what it says without harm.
        std::vector<HeldKeys::Key> keys;
        for (xcb_keycode_t keycode : x_.keysHeld()) {
            keys.push_back(describe(keycode));
        }
        held_.reset(keys);
    } else {
        held_.reset({});
    }
    return true;
}

HeldKeys::Key GlobalKeyboard::describe(xcb_keycode_t keycode) const {
    HeldKeys::Key key{keycode, noMacKeyCode, KeyRole::ordinary};
    xkb_keymap* keymap = keymap_.keymap();
    const char* name = xkb_keymap_key_get_name(keymap, keycode);
    const xkb_keysym_t* syms = nullptr;
    xkb_layout_index_t layout = xkb_state_key_get_layout(keymap_.state(), keycode);
    int count = layout == XKB_LAYOUT_INVALID
                    ? 0
                    : xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, 0, &syms);
    key.role = roleOf(name ? name : "", count > 0 ? syms[0] : XKB_KEY_NoSymbol);
    if (key.role == KeyRole::fn) {
        key.macCode = fnKeyCode;
    } else if (auto code = keymap_.macCode(keycode)) {
        key.macCode = *code;
    }
    return key;
}

core::Modifiers GlobalKeyboard::modifiersHeld() {
    core::Modifiers held;
    for (xcb_keycode_t keycode : x_.keysHeld()) {
        held = held | memberOf(describe(keycode).role);
    }
    return held;
}

bool GlobalKeyboard::handle(const xcb_generic_event_t& event) {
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
        HeldKeys::Key key = describe(keycode);
        if (auto out = held_.press(key)) {
            deliver(*out);
        }
        if (key.role == KeyRole::ordinary && selected_) {
            startRepeat(key);
        }
    } else {
        if (repeating_ && repeating_->keycode == keycode) {
            stopRepeat();
        }
        if (auto out = held_.release(keycode)) {
            deliver(*out);
        }
    }
    return true;
}

void GlobalKeyboard::deliver(const KeyboardEvent& event) {
    // A handler may remove monitors; walk a copy.
    auto monitors = monitors_;
    for (auto& [token, monitor] : monitors) {
        if (monitor.first & event.mask()) {
            monitor.second(event);
        }
    }
}

// Like the server's own repeat: the key pressed last repeats while it is held, if the
// controls let it; a key that does not repeat leaves the repeat of an earlier key running.
void GlobalKeyboard::startRepeat(const HeldKeys::Key& key) {
    if (!x_.usable()) {
        return;
    }
    auto controls = x11::reply(xcb_xkb_get_controls_reply, x_.raw(),
                               xcb_xkb_get_controls(x_.raw(), XCB_XKB_ID_USE_CORE_KBD));
    if (!controls || !(controls->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) ||
        !(controls->perKeyRepeat[key.keycode / 8] & (1u << (key.keycode % 8))) ||
        controls->repeatInterval == 0) {
        return;
    }
    stopRepeat();
    repeating_ = key;
    repeatInterval_ = controls->repeatInterval;
    repeatSource_ = g_timeout_add(controls->repeatDelay, &GlobalKeyboard::repeatTick, this);
}

void GlobalKeyboard::stopRepeat() {
    if (repeatSource_) {
        g_source_remove(repeatSource_);
        repeatSource_ = 0;
    }
    repeating_.reset();
}

gboolean GlobalKeyboard::repeatTick(gpointer data) {
    auto* self = static_cast<GlobalKeyboard*>(data);
    // The source ends here; a new one runs at the repeat interval while the key stays down.
    self->repeatSource_ = 0;
    std::optional<HeldKeys::Key> key = self->repeating_;
    self->repeating_.reset();
    if (!key || !self->selected_ || !self->held_.isHeld(key->keycode)) {
        return G_SOURCE_REMOVE;
    }
    // A release that never arrived must not repeat the key for ever.
    auto down = self->x_.keysHeld();
    if (std::find(down.begin(), down.end(), key->keycode) == down.end()) {
        return G_SOURCE_REMOVE;
    }
    self->repeating_ = key;
    self->repeatSource_ = g_timeout_add(self->repeatInterval_, &GlobalKeyboard::repeatTick, self);
    self->deliver({KeyboardEvent::Type::keyDown, key->macCode, {}});
    return G_SOURCE_REMOVE;
}

} // namespace pluvo::helper::keys
