// The keyboard of the whole desktop, watched through XInput 2 raw key events on the root
// window (all master devices), which arrive whatever window has the focus and also while
// another client grabs the keyboard. Monitors are installed with an event mask and get the
// flags-changed and key-down events of HeldKeys. Raw events carry no auto-repeat: while a key
// that repeats is held, the repeats are made here at the rate the server's XKB controls set.
// Main thread only.
#pragma once

#include "HeldKeys.hpp"
#include "x11/Keymap.hpp"
#include "x11/XConnection.hpp"

#include <functional>
#include <glib.h>
#include <memory>
#include <optional>
#include <vector>

namespace pluvo::helper::keys {

class GlobalKeyboard {
public:
    using Token = unsigned;
    using Handler = std::function<void(const KeyboardEvent&)>;

    // None when the server has no XInput 2.
    static std::unique_ptr<GlobalKeyboard> open(x11::XConnection& x, x11::Keymap& keymap);
    ~GlobalKeyboard();
    GlobalKeyboard(const GlobalKeyboard&) = delete;
    GlobalKeyboard& operator=(const GlobalKeyboard&) = delete;

    // Installs a monitor for the events in `mask` (flagsChangedMask, keyDownMask); none when
    // the server can no longer be asked for them.
    std::optional<Token> addMonitor(std::uint64_t mask, Handler handler);
    // The monitor delivers no further events.
    void removeMonitor(Token token);

    // The modifiers of the keys held right now, read from the server.
    core::Modifiers modifiersHeld();

private:
    GlobalKeyboard(x11::XConnection& x, x11::Keymap& keymap, std::uint8_t opcode);
    bool handle(const xcb_generic_event_t& event);
    bool select(bool on);
    HeldKeys::Key describe(xcb_keycode_t keycode) const;
    void deliver(const KeyboardEvent& event);
    void startRepeat(const HeldKeys::Key& key);
    void stopRepeat();
    static gboolean repeatTick(gpointer self);

    x11::XConnection& x_;
    x11::Keymap& keymap_;
    std::uint8_t opcode_;
    x11::XConnection::HandlerId handler_ = 0;
    bool selected_ = false;
    HeldKeys held_;
    std::vector<std::pair<Token, std::pair<std::uint64_t, Handler>>> monitors_;
    Token nextToken_ = 1;

    std::optional<HeldKeys::Key> repeating_;
    guint repeatSource_ = 0;
    guint repeatInterval_ = 0;
};

} // namespace pluvo::helper::keys
