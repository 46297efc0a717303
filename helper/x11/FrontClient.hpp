// Whether a window belongs to the application in front. The X-Resource extension names the
// client (connection and process) behind any window; the front application is the client of
// the window manager's `_NET_ACTIVE_WINDOW`.
#pragma once

#include "XConnection.hpp"

#include <cstdint>
#include <optional>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

// The X client behind a window, as far as the server tells: its connection's resource base and
// its process.
struct XClient {
    std::optional<std::uint32_t> base;
    std::optional<std::uint32_t> pid;

    bool operator==(const XClient&) const = default;
};

// Whether the server can name the client behind a window (X-Resource 1.2). Asks the server.
bool canNameClients(XConnection& x);

// Only when `canNameClients`: true when `window` was made by the client of the active window, or by
// another client of the same process; false when by some other client, or when the window is gone
// (its client cannot be named); none when the front application cannot be told (no active window,
// an active window that cannot be named).
std::optional<bool> isFrontClient(XConnection& x, xcb_window_t window);

// The same with the active window as the caller keeps it (an `ActiveWindowWatch`), which spares
// the round trip that reads it.
std::optional<bool> isFrontClient(XConnection& x, xcb_window_t window,
                                  std::optional<xcb_window_t> front);

// Only when `canNameClients`: the client that made `window` (nothing known when it is gone).
XClient clientOf(XConnection& x, xcb_window_t window);

// Whether two clients are one application: the same connection, else the same process; none
// when neither can be told.
std::optional<bool> sameApplication(const XClient& a, const XClient& b);

// Only when `canNameClients`: whether the client has asked to hear of changes of a selection's
// owner (XFixes SelectSelectionInput, which the server counts among the client's resources);
// none when that cannot be told.
std::optional<bool> watchesSelectionOwners(XConnection& x, const XClient& client);

// Only when `canNameClients`: whether `window` was made by the window manager's client or
// process (the client of `_NET_SUPPORTING_WM_CHECK`); on a Wayland session that is the
// compositor. None when it cannot be told.
std::optional<bool> isWindowManagerClient(XConnection& x, xcb_window_t window);

} // namespace pluvo::helper::x11
