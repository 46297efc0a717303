// The keyboards of the X session, watched through XInput 2 raw key events on the root window
// (all master devices), which arrive whatever window has the focus and also while another
// client grabs the keyboard. Raw events carry no auto-repeat: while a key that repeats is
// held, the repeats are made here at the rate the server's XKB controls set. Main thread only.
#pragma once

#include "XConnection.hpp"
#include "XKeymap.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/desktop/KeySource.hpp"

#include <glib.h>
#include <memory>
#include <optional>

namespace pluvo::helper::x11 {

// Whether the server has XInput 2 (one round trip).
bool hasXInput2(XConnection& x);

class XiKeySource final : public core::KeySource {
public:
    // None when the server has no XInput 2.
    static std::unique_ptr<XiKeySource> open(XConnection& x, XKeymap& keymap);
    ~XiKeySource() override;
    XiKeySource(const XiKeySource&) = delete;
    XiKeySource& operator=(const XiKeySource&) = delete;

    // XInput 2 on a live connection, asked afresh.
    bool available() override;
    bool start(Sink sink) override;
    void stop() override;
    std::vector<std::uint32_t> keysHeld() override;
    std::optional<core::KeyDescription> describe(std::uint32_t keycode) override;

private:
    XiKeySource(XConnection& x, XKeymap& keymap, std::uint8_t opcode);
    bool handle(const xcb_generic_event_t& event);
    bool select(bool on);
    void startRepeat(xcb_keycode_t keycode);
    void stopRepeat();
    void repeatOnce();

    XConnection& x_;
    XKeymap& keymap_;
    std::uint8_t opcode_;
    XConnection::HandlerId handler_ = 0;
    bool selected_ = false;
    Sink sink_;

    std::optional<xcb_keycode_t> repeating_;
    SourceHandle repeatTimer_;
    double repeatInterval_ = 0; // seconds
};

} // namespace pluvo::helper::x11
