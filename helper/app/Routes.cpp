#include "Routes.hpp"

#include <algorithm>

namespace pluvo::helper::app {

namespace {

struct RouteInfo {
    Route route;
    Job job;
    std::string_view name;
    std::string_view title;
};

constexpr RouteInfo routeInfo[] = {
    {Route::ewmh, Job::frontWindow, "ewmh", "_NET_ACTIVE_WINDOW"},
    {Route::swayIpc, Job::frontWindow, "sway", "sway's IPC"},
    {Route::plasmaWindows, Job::frontWindow, "kwin-windows", "KWin's window list"},
    {Route::kwinScript, Job::frontWindow, "kwin-script", "a KWin script"},
    {Route::activeFrame, Job::frontWindow, "accessibility", "the accessibility bus's active frame"},
    {Route::hyprlandIpc, Job::frontWindow, "hyprland", "Hyprland's IPC"},
    {Route::niriIpc, Job::frontWindow, "niri", "niri's IPC"},
    {Route::foreignToplevel, Job::frontWindow, "foreign-toplevel",
     "the compositor's toplevel list (wlr foreign toplevel)"},
    {Route::xinput, Job::keys, "xinput", "XInput 2 raw key events"},
    {Route::evdev, Job::keys, "evdev", "the keyboards' evdev nodes"},
    {Route::kwinXwayland, Job::keys, "kwin-xwayland",
     "XInput 2 where KWin lets X11 clients see keys"},
    {Route::shortcutsPortal, Job::keys, "shortcuts-portal", "the GlobalShortcuts portal"},
    {Route::dataControl, Job::clipboard, "data-control", "the seat's selection (data control)"},
    {Route::x11, Job::clipboard, "x11", "the X11 CLIPBOARD selection"},
    {Route::x11Bridged, Job::clipboard, "x11-bridged",
     "the X11 CLIPBOARD selection (mutter bridges it to Wayland windows)"},
    {Route::virtualKeyboard, Job::chord, "virtual-keyboard", "the helper's virtual keyboard"},
    {Route::fakeInput, Job::chord, "fake-input", "KWin's fake input"},
    {Route::remoteDesktopPortal, Job::chord, "remote-desktop-portal", "the remote-desktop portal"},
    {Route::uinput, Job::chord, "uinput", "a uinput keyboard"},
    {Route::xtest, Job::chord, "xtest", "XTEST"},
};

const RouteInfo& info(Route route) {
    return *std::find_if(std::begin(routeInfo), std::end(routeInfo),
                         [route](const RouteInfo& i) { return i.route == route; });
}

struct JobInfo {
    Job job;
    std::string_view name;
    std::string_view title;
};

constexpr JobInfo jobInfo[] = {
    {Job::frontWindow, "front-window", "front window"},
    {Job::keys, "keys", "keys"},
    {Job::clipboard, "clipboard", "clipboard"},
    {Job::chord, "chord", "paste chord"},
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// -- the choice of each job ------------------------------------------------------------------

JobChoice frontWindowRoutes(const SessionFacts& f) {
    JobChoice choice;
    // KWin's window list names every window, XWayland's among them; the X11 window manager
    // then tells more of an XWayland window the list names (its class and desktop file). While
    // a Wayland window is active, XWayland's own active window is no application's (KWin 6.7
    // names a hidden window of its own there).
    const bool windowList = f.wayland && f.plasmaWindows;
    if (windowList) {
        choice.routes.push_back({Route::plasmaWindows, "KWin grants this program its window list"});
    }
    if (f.xServer) {
        choice.routes.push_back(
            {Route::ewmh, !f.wayland   ? "the X server"
                          : windowList ? "for the XWayland windows KWin's window list names"
                                       : "for XWayland windows"});
    }
    if (!f.wayland) {
        // On an X11 session the window manager has the last word: a window it does not name
        // as active is not in front, whatever its toolkit says.
        if (!f.xServer) {
            choice.routes.push_back({Route::activeFrame, f.noX});
        }
        return choice;
    }
    if (f.swayIpc) {
        choice.routes.push_back({Route::swayIpc, "SWAYSOCK is set"});
    }
    if (f.hyprlandIpc) {
        choice.routes.push_back({Route::hyprlandIpc, "HYPRLAND_INSTANCE_SIGNATURE is set"});
    }
    if (f.niriIpc) {
        choice.routes.push_back({Route::niriIpc, "NIRI_SOCKET is set"});
    }
    if (f.desktop == DesktopKind::kde && f.kwinOnBus) {
        choice.routes.push_back({Route::kwinScript, "KWin is on the session bus"});
    }
    if (f.compositor && f.foreignToplevel) {
        // It names every window, with or without accessibility, but no process: the process
        // comes from the session bus or the accessibility bus.
        choice.routes.push_back(
            {Route::foreignToplevel, "the compositor lists its windows to every client"});
    }
    choice.routes.push_back({Route::activeFrame, "on every Wayland session"});
    return choice;
}

JobChoice keyRoutes(const SessionFacts& f) {
    JobChoice choice;
    if (!f.wayland) {
        if (!f.xServer) {
            choice.none = f.noX;
        } else if (!f.xKeymap) {
            choice.none = "the X server has no usable XKB keymap";
        } else if (!f.xinput2) {
            choice.none = "the X server has no XInput 2 extension";
        } else {
            choice.routes.push_back({Route::xinput, "the X server"});
        }
        return choice;
    }
    choice.routes.push_back({Route::evdev, "where this user may read them (the input group)"});
    if (f.desktop == DesktopKind::kde && f.xServer && f.xKeymap && f.xinput2) {
        choice.routes.push_back(
            {Route::kwinXwayland, "where kwinrc's XwaylandEavesdrops is All or Combinations"});
    }
    choice.routes.push_back({Route::shortcutsPortal, "where the desktop's portal offers it"});
    return choice;
}

JobChoice clipboardRoutes(const SessionFacts& f) {
    JobChoice choice;
    if (f.wayland && f.compositor && f.seat && f.dataControl) {
        choice.routes.push_back({Route::dataControl, "the compositor offers data control"});
    } else if (f.xServer) {
        if (f.wayland && f.desktop == DesktopKind::gnome) {
            choice.routes.push_back({Route::x11Bridged, "GNOME has no data control"});
        } else {
            choice.routes.push_back(
                {Route::x11, f.wayland ? "XWayland windows only: " +
                                             (f.compositor ? std::string("the compositor has no "
                                                                         "data control protocol")
                                                           : f.noCompositor)
                                       : std::string("the X server")});
        }
    } else if (f.wayland && f.compositor) {
        choice.none = "the compositor has no data control protocol";
    } else {
        choice.none = f.wayland && !f.noCompositor.empty() ? f.noCompositor : f.noX;
    }
    return choice;
}

JobChoice chordRoutes(const SessionFacts& f) {
    JobChoice choice;
    auto xtestRoute = [&](std::string why) {
        if (f.xServer && f.xKeymap && f.xtest) {
            choice.routes.push_back({Route::xtest, std::move(why)});
        }
    };
    auto noXtest = [&]() -> std::string {
        if (!f.xServer) {
            return f.noX;
        }
        return f.xKeymap ? "the X server has no XTEST extension"
                         : "the X server has no usable XKB keymap";
    };
    if (!f.wayland) {
        xtestRoute("the X server");
        if (choice.routes.empty()) {
            choice.none = noXtest();
        }
        return choice;
    }
    const bool seatKeyboard = f.compositor && f.seat && f.virtualKeyboard;
    if (seatKeyboard) {
        choice.routes.push_back(
            {Route::virtualKeyboard, "the compositor offers virtual keyboards"});
    }
    const bool uinput = f.compositor && f.uinput;
    switch (f.desktop) {
    case DesktopKind::kde:
        if (f.compositor && f.fakeInput) {
            choice.routes.push_back({Route::fakeInput, "KWin grants this program fake input"});
        }
        if (f.sessionBus) {
            choice.routes.push_back(
                {Route::remoteDesktopPortal, "while the desktop's portal offers a keyboard"});
        }
        if (uinput) {
            choice.routes.push_back({Route::uinput, "/dev/uinput can be written"});
        }
        xtestRoute("XWayland windows only");
        break;
    case DesktopKind::gnome:
        if (uinput) {
            choice.routes.push_back({Route::uinput, "/dev/uinput can be written"});
        } else if (!seatKeyboard && f.sessionBus) {
            // mutter offers no virtual keyboard: its remote desktop, through the portal.
            choice.routes.push_back(
                {Route::remoteDesktopPortal, "GNOME offers no keyboard to other programs"});
        } else if (!seatKeyboard) {
            xtestRoute("XWayland windows only: the session bus cannot be reached for the "
                       "remote-desktop portal");
        }
        break;
    case DesktopKind::other:
        if (uinput) {
            choice.routes.push_back({Route::uinput, "/dev/uinput can be written"});
        }
        xtestRoute("XWayland windows only");
        break;
    }
    if (choice.routes.empty()) {
        if (!f.compositor) {
            choice.none = f.noCompositor.empty() ? noXtest() : f.noCompositor;
        } else {
            choice.none = "the compositor has no virtual keyboard protocol and /dev/uinput "
                          "cannot be written";
            if (f.desktop == DesktopKind::kde) {
                choice.none += ", KWin grants this program no fake input, and no session bus "
                               "answers for the remote-desktop portal";
            }
        }
    }
    return choice;
}

} // namespace

bool JobChoice::has(Route route) const {
    return std::any_of(routes.begin(), routes.end(),
                       [route](const RouteChoice& r) { return r.route == route; });
}

namespace {

// The member of a per-job table (the choices, the overrides) that holds `job`'s entry.
template <typename Table> auto& memberOf(Table& table, Job job) {
    switch (job) {
    case Job::frontWindow:
        return table.frontWindow;
    case Job::keys:
        return table.keys;
    case Job::clipboard:
        return table.clipboard;
    case Job::chord:
        break;
    }
    return table.chord;
}

} // namespace

const JobChoice& RouteChoices::of(Job job) const {
    return memberOf(*this, job);
}

JobChoice& RouteChoices::of(Job job) {
    return memberOf(*this, job);
}

const std::optional<std::optional<Route>>& RouteOverrides::of(Job job) const {
    return memberOf(*this, job);
}

std::optional<std::optional<Route>>& RouteOverrides::of(Job job) {
    return memberOf(*this, job);
}

std::string_view jobName(Job job) {
    return std::find_if(std::begin(jobInfo), std::end(jobInfo),
                        [job](const JobInfo& i) { return i.job == job; })
        ->name;
}

std::string_view jobTitle(Job job) {
    return std::find_if(std::begin(jobInfo), std::end(jobInfo),
                        [job](const JobInfo& i) { return i.job == job; })
        ->title;
}

std::string_view routeName(Route route) {
    return info(route).name;
}

std::string_view routeTitle(Route route) {
    return info(route).title;
}

Job jobOf(Route route) {
    return info(route).job;
}

std::optional<Route> routeNamed(std::string_view name) {
    for (const RouteInfo& i : routeInfo) {
        if (i.name == name) {
            return i.route;
        }
    }
    return std::nullopt;
}

std::optional<Job> jobNamed(std::string_view name) {
    for (const JobInfo& i : jobInfo) {
        if (i.name == name) {
            return i.job;
        }
    }
    return std::nullopt;
}

RouteOverrides parseRouteOverrides(std::string_view text) {
    RouteOverrides overrides;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view pair = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        const std::optional<Job> job = equals == std::string_view::npos
                                           ? std::nullopt
                                           : jobNamed(trim(pair.substr(0, equals)));
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : trim(pair.substr(equals + 1));
        std::optional<Route> route = routeNamed(value);
        if (!job || (value != "none" && (!route || jobOf(*route) != *job))) {
            overrides.problems.emplace_back(pair);
            continue;
        }
        overrides.of(*job) = value == "none" ? std::optional<Route>() : route;
    }
    return overrides;
}

RouteChoices chooseRoutes(const SessionFacts& facts, const RouteOverrides& overrides) {
    RouteChoices choices{
        .frontWindow = frontWindowRoutes(facts),
        .keys = keyRoutes(facts),
        .clipboard = clipboardRoutes(facts),
        .chord = chordRoutes(facts),
    };
    for (Job job : allJobs) {
        const std::optional<std::optional<Route>>& forced = overrides.of(job);
        if (!forced) {
            continue;
        }
        JobChoice& choice = choices.of(job);
        choice = JobChoice();
        choice.forced = true;
        if (*forced) {
            choice.routes.push_back({**forced, std::string("forced by ") + routesVariable});
        } else {
            choice.none = std::string("turned off by ") + routesVariable;
        }
    }
    return choices;
}

std::string describe(const JobChoice& choice) {
    if (choice.routes.empty()) {
        return "none: " + choice.none;
    }
    std::string text;
    if (choice.routes.size() > 1) {
        text = "the first that serves: ";
    }
    for (std::size_t i = 0; i < choice.routes.size(); ++i) {
        const RouteChoice& route = choice.routes[i];
        text += (i ? "; " : "") + std::string(routeTitle(route.route));
        if (!route.why.empty()) {
            text += " (" + route.why + ")";
        }
    }
    return text;
}

} // namespace pluvo::helper::app
