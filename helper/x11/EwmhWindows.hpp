// The window in front, as the X11 window manager names it (EWMH `_NET_ACTIVE_WINDOW`).
#pragma once

#include "XConnection.hpp"
#include "pluvo/core/desktop/Windows.hpp"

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

// The active window as the front window; none without a window manager that names one (also
// while a Wayland window has the focus on an XWayland server).
class EwmhWindows final : public core::WindowSource {
public:
    explicit EwmhWindows(XConnection& x) : x_(x) {}
    std::optional<core::FrontWindow> frontWindow() override;

private:
    XConnection& x_;
};

} // namespace pluvo::helper::x11
