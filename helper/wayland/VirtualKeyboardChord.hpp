// The paste keystroke on a Wayland compositor with the virtual keyboard protocol: one virtual
// keyboard for the whole run, made when the helper opens the desktop, carrying the seat's own
// keymap (a keymap of another kind would make applications re-read theirs and drop the
// chord). The chord's keys are found in that keymap's active layout; Control is really pressed
// and released (key events and the modifier state).
//
// Main thread only.
#pragma once

#include "WaylandConnection.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "xkb/Keymap.hpp"

#include <memory>
#include <string>

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace pluvo::helper::wayland {

class VirtualKeyboardChord final : public core::PasteChord {
public:
    // Makes the keyboard on the connection's seat; none without the protocol or a seat.
    static std::unique_ptr<VirtualKeyboardChord> open(WaylandConnection& wayland);
    ~VirtualKeyboardChord() override;
    VirtualKeyboardChord(const VirtualKeyboardChord&) = delete;
    VirtualKeyboardChord& operator=(const VirtualKeyboardChord&) = delete;

    // The keyboard exists, with a keymap, on a live connection.
    bool canPost() override;

    // The steps of xkb::chordSteps, the chord's key held 8 ms; true once the compositor has
    // taken them.
    bool post(core::ChordKeys keys) override;

    // The seat's keymap, if it has changed, compiled and handed to the keyboard now.
    void prepare() override { upload(); }

    // When the seat will have settled after taking in the keyboard (seconds of the monotonic
    // clock): the focus may move away and back until then.
    double settledAt() const { return settledAt_; }

private:
    explicit VirtualKeyboardChord(WaylandConnection& wayland) : wayland_(wayland) {}
    void upload();

    WaylandConnection& wayland_;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    // The keymap the keyboard carries, as text and compiled: the seat's last keymap that has
    // the chord's keys (a tool that swaps in a keymap of a few characters of its own leaves
    // the seat with one that has no Control), or while the seat has no keyboard at all, the
    // system's default keymap.
    std::string uploaded_; // as xkbcommon writes it
    std::string lastSeen_; // the seat's keymap as last taken in
    xkb::Keymap keymap_;
    double settledAt_ = 0;
};

} // namespace pluvo::helper::wayland
