// The window in front, as the X11 window manager names it (EWMH `_NET_ACTIVE_WINDOW`).
#pragma once

#include "WindowFacts.hpp"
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
    bool overrideRedirect = false;            // kept out of the window manager's hands
    bool managed = false;                     // `WM_STATE`, which the window manager sets
};

// The facts of the active window, with whether it holds the X input focus.
WindowFacts factsOf(const ActiveWindow& window, bool holdsFocus);

// Whether the X input focus is on `window`, on a window inside it, or on a window that holds
// it (its frame). One round trip where the focus is on the window itself, one more for each
// level of the tree otherwise.
bool holdsInputFocus(XConnection& x, xcb_window_t window);

// The window that `_NET_ACTIVE_WINDOW` names, or none. One round trip.
std::optional<xcb_window_t> activeWindowId(XConnection& x);

// The active window with its process and class, or none when no window manager names one.
// Two round trips.
std::optional<ActiveWindow> activeWindow(XConnection& x);

// The active window where it is an application's (`isApplicationWindow`), else none. Three
// round trips or more.
std::optional<xcb_window_t> activeApplicationWindowId(XConnection& x);

// The active window, kept between questions: the server tells of every change of
// `_NET_ACTIVE_WINDOW` on the root window and of the properties read from the active window,
// and only what changed is read again (the properties of a window in one round trip). A
// question when nothing changed makes no round trip.
class ActiveWindowWatch {
public:
    explicit ActiveWindowWatch(XConnection& x);
    ~ActiveWindowWatch();
    ActiveWindowWatch(const ActiveWindowWatch&) = delete;
    ActiveWindowWatch& operator=(const ActiveWindowWatch&) = delete;

    std::optional<ActiveWindow> window();
    std::optional<xcb_window_t> windowId();

private:
    bool notes(const xcb_generic_event_t& event) const;
    void take(const xcb_generic_event_t& event);
    void refresh();
    // The event masks of the window watched before and of the one watched now, as asked.
    struct Masks {
        xcb_window_t old = XCB_NONE, now = XCB_NONE;
        std::optional<xcb_get_window_attributes_cookie_t> oldMask, nowMask;
    };
    Masks watch(xcb_window_t window, bool again);
    void settle(const Masks& masks);

    XConnection& x_;
    XConnection::HandlerId handler_ = 0;
    xcb_atom_t activeAtom_ = XCB_ATOM_NONE;
    bool rootSelected_ = false;
    bool idStale_ = true;
    bool propertiesStale_ = true;
    xcb_window_t id_ = XCB_NONE;      // the active window, as last read
    xcb_window_t watched_ = XCB_NONE; // the window whose property changes are selected
    std::optional<ActiveWindow> kept_;
};

// The active window as the front window; none without a window manager that names one. On
// XWayland (`applicationsOnly`) only an application's window counts (`isApplicationWindow`):
// while a Wayland window has the focus, the window manager's own window named there is not in
// front, and the next source names the window.
class EwmhWindows final : public core::WindowSource {
public:
    explicit EwmhWindows(XConnection& x, bool applicationsOnly = false)
        : x_(x), watch_(x), applicationsOnly_(applicationsOnly) {}
    std::optional<core::FrontWindow> frontWindow() override;

    // The active window as this source keeps it, for others that ask about it often.
    ActiveWindowWatch& watch() { return watch_; }

private:
    XConnection& x_;
    ActiveWindowWatch watch_;
    const bool applicationsOnly_;
};

} // namespace pluvo::helper::x11
