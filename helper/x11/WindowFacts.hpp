// What tells the window of an application from one the window manager keeps for itself.
#pragma once

namespace pluvo::helper::x11 {

struct WindowFacts {
    bool overrideRedirect = false; // kept out of the window manager's hands
    bool managed = false;          // the window manager manages it (`WM_STATE`)
    bool named = false;            // it has a `WM_CLASS` or a `_NET_WM_PID`
    bool holdsFocus = false;       // the X input focus is on it, inside it, or on its frame
};

// Whether a window that `_NET_ACTIVE_WINDOW` names is an application's window in front: one the
// window manager manages, that names its class or process, and that holds the X input focus.
// On XWayland the window manager names a window of its own while a Wayland window has the
// focus (mutter a 1x1 override-redirect window at -100,-100 that holds the X focus, KWin 6.7
// one of its own), with neither class nor process; and a window left named after the focus
// went to a Wayland window no longer holds the X focus.
inline bool isApplicationWindow(const WindowFacts& facts) {
    return !facts.overrideRedirect && facts.managed && facts.named && facts.holdsFocus;
}

} // namespace pluvo::helper::x11
