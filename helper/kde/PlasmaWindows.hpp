// The window in front as KWin's window list names it (org_kde_plasma_window_management, which
// KWin offers only to a program whose desktop entry names it): the active window with its
// process id, app id and title. The list is kept from KWin's events, so a question reads
// what has arrived and asks KWin nothing.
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
    bool mapped = true;
};

// The front window of a window told as `window`: the compositor named it.
core::FrontWindow frontWindowOf(const PlasmaWindow& window);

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

private:
    struct Listeners;
    explicit PlasmaWindows(wayland::WaylandConnection& wayland) : wayland_(wayland) {}
    void add(org_kde_plasma_window* proxy);
    void forget(org_kde_plasma_window* proxy);

    wayland::WaylandConnection& wayland_;
    org_kde_plasma_window_management* manager_ = nullptr;
    std::uint32_t version_ = 0;
    std::list<PlasmaWindow> windows_;
};

} // namespace pluvo::helper::kde
