// The window in front, as the window manager names it (EWMH `_NET_ACTIVE_WINDOW`).
#pragma once

#include "XConnection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

struct ActiveWindow {
    xcb_window_t window = XCB_NONE;
    std::optional<std::int32_t> processId;    // `_NET_WM_PID`
    std::optional<std::string> instanceName;  // first string of `WM_CLASS`
    std::optional<std::string> className;     // second string of `WM_CLASS`
    std::optional<std::string> applicationId; // `_GTK_APPLICATION_ID` (a GApplication's id)
    std::optional<std::string> desktopFile;   // `_KDE_NET_WM_DESKTOP_FILE` (a desktop-file id)
};

// The window that `_NET_ACTIVE_WINDOW` names, or none.
std::optional<xcb_window_t> activeWindowId(XConnection& x);

// The active window with its process and class, or none when no window manager names one.
std::optional<ActiveWindow> activeWindow(XConnection& x);

} // namespace pluvo::helper::x11
