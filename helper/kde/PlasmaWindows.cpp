#include "PlasmaWindows.hpp"

#include "plasma-window-management-client-protocol.h"

#include <algorithm>
#include <cctype>
#include <wayland-client.h>

namespace pluvo::helper::kde {

namespace {

// The highest version the helper speaks: resource names.
constexpr std::uint32_t highestVersion = 16;
// From this version on KWin names windows by uuid.
constexpr std::uint32_t uuidVersion = 13;

std::optional<std::string> text(const char* value) {
    if (!value || !*value) {
        return std::nullopt;
    }
    return std::string(value);
}

PlasmaWindow& windowOf(void* data, org_kde_plasma_window*) {
    return *static_cast<PlasmaWindow*>(data);
}

} // namespace

core::FrontWindow frontWindowOf(const PlasmaWindow& window) {
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::compositor;
    front.processId = window.processId;
    front.appId = window.appId;
    front.title = window.title;
    // The resource name is the program's name for a Wayland window, which names no
    // application: the app id does.
    return front;
}

bool namesSameWindow(const PlasmaWindow& window, const core::FrontWindow& x11) {
    if (x11.processId) {
        return window.processId == x11.processId;
    }
    if (!x11.instanceName || !window.resourceName) {
        return false;
    }
    const std::string& a = *x11.instanceName;
    const std::string& b = *window.resourceName;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

core::FrontWindow frontWindowOf(const PlasmaWindow& window,
                                const std::optional<core::FrontWindow>& x11) {
    if (!x11 || !namesSameWindow(window, *x11)) {
        return frontWindowOf(window);
    }
    core::FrontWindow front = *x11;
    if (!front.processId) {
        front.processId = window.processId;
    }
    if (!front.title) {
        front.title = window.title;
    }
    return front;
}

struct PlasmaWindows::Listeners {
    static void showDesktopChanged(void*, org_kde_plasma_window_management*, std::uint32_t) {}
    static void window(void* data, org_kde_plasma_window_management* list, std::uint32_t id) {
        auto* self = static_cast<PlasmaWindows*>(data);
        if (self->version_ < uuidVersion) {
            self->add(org_kde_plasma_window_management_get_window(list, id));
        }
    }
    static void stackingOrderChanged(void*, org_kde_plasma_window_management*, wl_array*) {}
    static void stackingOrderUuidChanged(void*, org_kde_plasma_window_management*, const char*) {}
    static void windowWithUuid(void* data, org_kde_plasma_window_management* list, std::uint32_t,
                               const char* uuid) {
        auto* self = static_cast<PlasmaWindows*>(data);
        self->add(org_kde_plasma_window_management_get_window_by_uuid(list, uuid));
    }
    // Members by name: newer protocol files add events (of versions above the one bound,
    // so never sent) that stay null.
    static constexpr org_kde_plasma_window_management_listener manager = [] {
        org_kde_plasma_window_management_listener l{};
        l.show_desktop_changed = showDesktopChanged;
        l.window = window;
        l.stacking_order_changed = stackingOrderChanged;
        l.stacking_order_uuid_changed = stackingOrderUuidChanged;
        l.window_with_uuid = windowWithUuid;
        return l;
    }();

    static void titleChanged(void* data, org_kde_plasma_window* w, const char* title) {
        windowOf(data, w).title = text(title);
    }
    static void appIdChanged(void* data, org_kde_plasma_window* w, const char* appId) {
        windowOf(data, w).appId = text(appId);
    }
    static void stateChanged(void* data, org_kde_plasma_window* w, std::uint32_t flags) {
        windowOf(data, w).state = flags;
    }
    static void virtualDesktopChanged(void*, org_kde_plasma_window*, std::int32_t) {}
    static void themedIconNameChanged(void*, org_kde_plasma_window*, const char*) {}
    static void unmapped(void* data, org_kde_plasma_window* w) { windowOf(data, w).mapped = false; }
    static void initialState(void*, org_kde_plasma_window*) {}
    static void parentWindow(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
    static void geometry(void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t,
                         std::uint32_t) {}
    static void iconChanged(void*, org_kde_plasma_window*) {}
    static void pidChanged(void* data, org_kde_plasma_window* w, std::uint32_t pid) {
        windowOf(data, w).processId =
            pid > 0 && pid <= 0x7fffffff
                ? std::optional<std::int32_t>(static_cast<std::int32_t>(pid))
                : std::nullopt;
    }
    static void virtualDesktopEntered(void*, org_kde_plasma_window*, const char*) {}
    static void virtualDesktopLeft(void*, org_kde_plasma_window*, const char*) {}
    static void applicationMenu(void*, org_kde_plasma_window*, const char*, const char*) {}
    static void activityEntered(void*, org_kde_plasma_window*, const char*) {}
    static void activityLeft(void*, org_kde_plasma_window*, const char*) {}
    static void resourceNameChanged(void* data, org_kde_plasma_window* w, const char* name) {
        windowOf(data, w).resourceName = text(name);
    }
    static constexpr org_kde_plasma_window_listener windowEvents = [] {
        org_kde_plasma_window_listener l{};
        l.title_changed = titleChanged;
        l.app_id_changed = appIdChanged;
        l.state_changed = stateChanged;
        l.virtual_desktop_changed = virtualDesktopChanged;
        l.themed_icon_name_changed = themedIconNameChanged;
        l.unmapped = unmapped;
        l.initial_state = initialState;
        l.parent_window = parentWindow;
        l.geometry = geometry;
        l.icon_changed = iconChanged;
        l.pid_changed = pidChanged;
        l.virtual_desktop_entered = virtualDesktopEntered;
        l.virtual_desktop_left = virtualDesktopLeft;
        l.application_menu = applicationMenu;
        l.activity_entered = activityEntered;
        l.activity_left = activityLeft;
        l.resource_name_changed = resourceNameChanged;
        return l;
    }();
};

std::unique_ptr<PlasmaWindows> PlasmaWindows::open(wayland::WaylandConnection& wayland) {
    const std::optional<std::uint32_t> version =
        wayland.version(org_kde_plasma_window_management_interface.name);
    if (!version) {
        return nullptr;
    }
    std::unique_ptr<PlasmaWindows> windows(new PlasmaWindows(wayland));
    windows->version_ = std::min(*version, highestVersion);
    windows->manager_ = static_cast<org_kde_plasma_window_management*>(
        wayland.bind(&org_kde_plasma_window_management_interface, highestVersion));
    if (!windows->manager_) {
        return nullptr;
    }
    org_kde_plasma_window_management_add_listener(windows->manager_, &Listeners::manager,
                                                  windows.get());
    // The windows there now, then what KWin tells of each.
    wayland.roundTrip();
    wayland.roundTrip();
    return windows;
}

PlasmaWindows::~PlasmaWindows() {
    for (PlasmaWindow& window : windows_) {
        forget(window.proxy);
    }
    if (manager_) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
    }
    wayland_.flush();
}

void PlasmaWindows::add(org_kde_plasma_window* proxy) {
    if (!proxy) {
        return;
    }
    // Each window's events reach its own entry; entries of a list stay where they are.
    PlasmaWindow window;
    window.proxy = proxy;
    windows_.push_back(std::move(window));
    org_kde_plasma_window_add_listener(proxy, &Listeners::windowEvents, &windows_.back());
}

void PlasmaWindows::forget(org_kde_plasma_window* proxy) {
    if (org_kde_plasma_window_get_version(proxy) >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION) {
        org_kde_plasma_window_destroy(proxy);
    } else {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
    }
}

std::optional<core::FrontWindow> PlasmaWindows::frontWindow() {
    // What KWin has sent since the last turn of the main loop.
    wayland_.dispatchPending();
    if (!wayland_.usable()) {
        return std::nullopt;
    }
    // Windows KWin has unmapped are gone for good.
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (!it->mapped) {
            forget(it->proxy);
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    for (const PlasmaWindow& window : windows_) {
        if (window.state & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) {
            return frontWindowOf(window, x11_ ? x11_->frontWindow() : std::nullopt);
        }
    }
    return std::nullopt;
}

} // namespace pluvo::helper::kde
