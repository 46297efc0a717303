// The window in front as KWin's window list names it (org_kde_plasma_window_management, which
// KWin offers only to a program whose desktop entry names it): the active window with its
// process id, app id and title. The list is kept from KWin's events, so a question reads
// what has arrived and asks KWin nothing.
//
// The list names XWayland's windows too. Where the X11 window manager is asked as well, its
// active window tells more of such a window (its class, its desktop file), but only when it is
// the window the list names: while a Wayland window is active XWayland's active window is none
// of the user's (KWin 6.7 names a hidden window of its own there).
//
// Main thread only.
#pragma once

#include "pluvo/core/desktop/Windows.hpp"
#include "wayland/WaylandConnection.hpp"

#include <list>
#include <memory>
#include <optional>
#include <string>

struct org_kde_plasma_window_management;
struct org_kde_plasma_window;

namespace pluvo::helper::kde {

// What KWin tells of one window.
struct PlasmaWindow {
    org_kde_plasma_window* proxy = nullptr;
    std::uint32_t state = 0;
    std::optional<std::int32_t> processId;
    std::optional<std::string> appId;
    std::optional<std::string> title;
    // The program's name for a Wayland window; an X11 window's WM_CLASS instance, in lower case.
    std::optional<std::string> resourceName;
    bool mapped = true;
};

// The front window of a window told as `window`: the compositor named it.
core::FrontWindow frontWindowOf(const PlasmaWindow& window);

// Whether the X11 window manager's active window `x11` is the window the list names as
// `window`: the same process, or, where the X11 window names no process, the same WM_CLASS
// instance.
bool namesSameWindow(const PlasmaWindow& window, const core::FrontWindow& x11);

// The front window of the list's active `window`, with what the X11 window manager tells of
// it where its active window `x11` is the same window; the list's own answer otherwise.
core::FrontWindow frontWindowOf(const PlasmaWindow& window,
                                const std::optional<core::FrontWindow>& x11);

class PlasmaWindows final : public core::WindowSource {
public:
    // Binds the window list where KWin offers it to this program, and takes in the windows
    // there now (one round trip); none otherwise.
    static std::unique_ptr<PlasmaWindows> open(wayland::WaylandConnection& wayland);
    ~PlasmaWindows() override;
    PlasmaWindows(const PlasmaWindows&) = delete;
    PlasmaWindows& operator=(const PlasmaWindows&) = delete;

    // The window whose state is active, from what KWin has told so far; none when no window is
    // active or the connection is lost.
    std::optional<core::FrontWindow> frontWindow() override;

    // Asks `x11` (the X11 window manager of XWayland) about the XWayland windows the list
    // names as active.
    void tellXwaylandWindows(std::unique_ptr<core::WindowSource> x11) { x11_ = std::move(x11); }

private:
    struct Listeners;
    explicit PlasmaWindows(wayland::WaylandConnection& wayland) : wayland_(wayland) {}
    void add(org_kde_plasma_window* proxy);
    void forget(org_kde_plasma_window* proxy);

    wayland::WaylandConnection& wayland_;
    org_kde_plasma_window_management* manager_ = nullptr;
    std::uint32_t version_ = 0;
    std::list<PlasmaWindow> windows_;
    std::unique_ptr<core::WindowSource> x11_;
};

} // namespace pluvo::helper::kde
