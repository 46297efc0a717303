#include "VirtualKeyboardChord.hpp"

#include "loop/Handles.hpp"
#include "loop/Timers.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "xkb/ChordSteps.hpp"

#include <cmath>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::wayland {

namespace {

// Seconds the compositor has to take the chord's keys.
constexpr double postLimit = 0.5;
// Seconds the applications are given to take in the helper's new keyboard.
constexpr double newKeyboardSettle = 0.3;

std::uint32_t milliseconds() {
    return static_cast<std::uint32_t>(std::llround(now() * 1000));
}

} // namespace

std::unique_ptr<VirtualKeyboardChord> VirtualKeyboardChord::open(WaylandConnection& wayland) {
    if (!wayland.seat()) {
        return nullptr;
    }
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wayland.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager) {
        return nullptr;
    }
    std::unique_ptr<VirtualKeyboardChord> chord(new VirtualKeyboardChord(wayland));
    chord->manager_ = manager;
    chord->keyboard_ =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, wayland.seat());
    wayland.roundTrip(); // the seat's keymap
    chord->upload();
    wayland.roundTrip();
    // A compositor that takes in a new keyboard may move the keyboard focus away from the
    // focused window and back (sway does), and the window's toolkit shows that on the
    // accessibility bus a moment later: the first chord waits for it, and so does the first
    // field reading (see `settledAt`); nothing else does.
    chord->settledAt_ = now() + newKeyboardSettle;
    return chord;
}

VirtualKeyboardChord::~VirtualKeyboardChord() {
    if (keyboard_) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
    }
    if (manager_) {
        zwp_virtual_keyboard_manager_v1_destroy(manager_);
    }
    wayland_.flush();
}

void VirtualKeyboardChord::upload() {
    std::string text = wayland_.keymapText();
    if (text.empty() && !uploaded_.empty()) {
        return; // the seat lost its keyboard: keep the keymap the keyboard has
    }
    if (!text.empty() && text == lastSeen_) {
        return;
    }
    lastSeen_ = text;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        return;
    }
    // A seat without any keyboard (a headless one) has the system's default keymap until it
    // tells its own.
    xkb_keymap* map =
        text.empty()
            ? xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)
            : xkb_keymap_new_from_buffer(context, text.data(), text.size(),
                                         XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    // The keymap as xkbcommon writes it, so that the same keymap in other words is not sent
    // again.
    std::string normalized;
    if (char* written = map ? xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr) {
        normalized = written;
        std::free(written);
    }
    if (!map || normalized.empty() || normalized == uploaded_) {
        xkb_keymap_unref(map);
        return;
    }
    xkb::Keymap candidate;
    candidate.replace(map, xkb_state_new(map));
    if (!xkb::chordSteps(candidate, 0, core::ChordKeys::controlShiftV)) {
        return; // no chord on it: keep the last keymap that has one
    }
    const UniqueFd fd(memfd_create("pluvo-keymap", MFD_CLOEXEC));
    if (!fd) {
        return;
    }
    const std::size_t size =
        normalized.size() + 1; // with the terminating zero, as compositors send it
    bool written = ftruncate(fd.get(), static_cast<off_t>(size)) == 0 &&
                   pwrite(fd.get(), normalized.c_str(), size, 0) == static_cast<ssize_t>(size);
    if (written) {
        // The request carries a copy of the descriptor.
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                       static_cast<std::uint32_t>(size));
        uploaded_ = std::move(normalized);
        keymap_.replace(xkb_keymap_ref(candidate.keymap()), xkb_state_new(candidate.keymap()));
        wayland_.flush();
    }
}

bool VirtualKeyboardChord::canPost() {
    return keyboard_ && wayland_.usable() && keymap_;
}

bool VirtualKeyboardChord::post(core::ChordKeys keys) {
    // The seat's keymap (the user may have switched layouts) goes to the keyboard now, not
    // each time the seat shows another: giving a keyboard a keymap makes the compositor show
    // that one to every client, and two helpers would answer each other without end.
    upload();
    if (!canPost()) {
        return false;
    }
    if (const double wait = settledAt_ - now(); wait > 0) {
        wayland_.pause(wait);
    }
    std::optional<std::vector<xkb::ChordStep>> steps =
        xkb::chordSteps(keymap_, wayland_.group(), keys);
    if (!steps) {
        return false;
    }
    for (const xkb::ChordStep& step : *steps) {
        if (step.kind == xkb::ChordStep::Kind::modifiers) {
            zwp_virtual_keyboard_v1_modifiers(keyboard_, step.depressed, step.latched, step.locked,
                                              step.group);
        } else {
            zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), step.key,
                                        step.pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                     : WL_KEYBOARD_KEY_STATE_RELEASED);
        }
        if (step.pauseAfter > 0) {
            wayland_.flush();
            wayland_.pause(step.pauseAfter);
        }
    }
    wayland_.roundTrip(postLimit);
    return wayland_.usable();
}

} // namespace pluvo::helper::wayland
