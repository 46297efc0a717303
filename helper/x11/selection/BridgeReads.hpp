// Who reads the clipboard on a session whose compositor carries it between X11 and Wayland
// windows (mutter does so whatever window has the focus). There a Wayland window's paste
// reaches the helper as a request from the compositor's own X11 client, and the compositor
// also reads every new owner's contents at once, for itself (its clipboard history), before
// anyone pastes. So, for promised data:
//
// - with an X11 window in front, its own client's requests count, as on X11;
// - with a Wayland window in front, requests from the compositor count, except its first
//   read of new contents, which is its own; requests from any other X11 client never count.
//   A window that the window manager names active without being an application's
//   (isApplicationWindow: mutter names one of its own while a Wayland window has the focus)
//   leaves a Wayland window in front.
//
// The X11 pasteboard waits (briefly) for that first read right after it puts promised data on
// the clipboard, before the paste keystroke goes out: the compositor's own read thus always
// comes before the chord, and the first read after the chord is the application's. (A read
// before the chord never counts as the application's: the paster sees to that.)
#pragma once

#include "pluvo/core/Pasteboard.hpp"
#include "x11/WindowFacts.hpp"

#include <optional>

namespace pluvo::helper::x11 {

// Seconds the helper waits for the compositor's own read of new promised contents.
inline constexpr double compositorReadLimit = 0.05;

// What the server tells about one request.
struct ReadSource {
    std::optional<WindowFacts> active;  // the window `_NET_ACTIVE_WINDOW` names, if any
    std::optional<bool> fromFront;      // by the client of that window
    std::optional<bool> fromCompositor; // by the compositor's (the window manager's) client
};

class BridgeReads {
public:
    // New contents went on the clipboard: the compositor's next read is its own.
    void contentsChanged() { compositorHasRead_ = false; }

    // The compositor did not read within the wait: count its reads from now on.
    void stopWaiting() { compositorHasRead_ = true; }

    bool compositorHasRead() const { return compositorHasRead_; }

    // Who asks for promised data; notes the compositor's own read.
    core::Requester requester(const ReadSource& source);

private:
    bool compositorHasRead_ = true;
};

} // namespace pluvo::helper::x11
