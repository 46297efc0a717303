// Which route serves each of the helper's jobs in a session. The choice is a pure function of
// what the session offers (its facts, gathered once when the desktop is opened), so that it can
// be tested row by row and told to a user (`--doctor`, the diagnostics file).
//
//   job            X11 session          Wayland session: tried in this order          no desktop
//   front window   _NET_ACTIVE_WINDOW   KWin's window list (granted), asking          the accessi-
//                  (the accessibility   _NET_ACTIVE_WINDOW about the XWayland         bility bus's
//                  bus's active frame   windows it names; else _NET_ACTIVE_WINDOW     active frame
//                  without an X server) (XWayland windows); sway's IPC, Hyprland's
//                                       IPC, niri's IPC, a KWin script over D-Bus
//                                       (KDE), the compositor's toplevel list (wlr
//                                       foreign toplevel), the accessibility bus's
//                                       active frame
//   keys           XInput 2 raw events  the keyboards' evdev nodes, XInput 2 where     none
//                                       KWin shows X11 clients keys (KDE), the
//                                       GlobalShortcuts portal; the first that serves
//                                       now, chosen again as things change
//   clipboard      CLIPBOARD (PRIMARY   data control (ext, else zwlr), else XWayland's none
//                  for Shift+Insert)    CLIPBOARD and PRIMARY (on GNOME read through
//                                       mutter's bridge, which carries them to Wayland
//                                       windows)
//   paste chord    XTEST                the helper's virtual keyboard; then
//                                       KDE: KWin's fake input (granted), the remote-
//                                       desktop portal, uinput, XTEST;
//                                       GNOME: uinput, else the remote-desktop portal
//                                       (XTEST only without a session bus);
//                                       others: uinput, XTEST.
//                                       The first of these that is there serves (a
//                                       portal is there while it offers a keyboard).
//   fields, site   the accessibility bus (AT-SPI2), on every session
//
// PLUVO_HELPER_ROUTES forces one route per job, for trying another way on a user's machine:
// `job=route` pairs separated by commas, for instance `chord=uinput,keys=evdev`; `none` turns
// a job off. Jobs: front-window, keys, clipboard, chord. A forced route is opened whatever the
// facts say; where it cannot be opened the job has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::helper::app {

inline constexpr const char* routesVariable = "PLUVO_HELPER_ROUTES";

enum class Job { frontWindow, keys, clipboard, chord };

enum class Route {
    // the window in front
    ewmh,            // _NET_ACTIVE_WINDOW of the X11 window manager
    swayIpc,         // sway's IPC socket
    plasmaWindows,   // KWin's org_kde_plasma_window_management
    kwinScript,      // a KWin script that reports the active window over D-Bus
    activeFrame,     // the accessibility bus's active frame
    hyprlandIpc,     // Hyprland's request socket
    niriIpc,         // niri's IPC socket
    foreignToplevel, // the compositor's zwlr_foreign_toplevel_manager_v1
    // keys
    xinput,          // XInput 2 raw key events of the X server
    evdev,           // the keyboards' evdev nodes
    kwinXwayland,    // XInput 2 of XWayland, where KWin shows X11 clients the keys
    shortcutsPortal, // org.freedesktop.portal.GlobalShortcuts
    // clipboard
    dataControl, // the seat's selection through ext or zwlr data control
    x11,         // the X11 CLIPBOARD selection, PRIMARY for Shift+Insert
    x11Bridged,  // the X11 CLIPBOARD that mutter carries to Wayland windows
    // paste chord
    virtualKeyboard,     // zwp_virtual_keyboard_v1
    fakeInput,           // KWin's org_kde_kwin_fake_input
    remoteDesktopPortal, // org.freedesktop.portal.RemoteDesktop
    uinput,              // a uinput keyboard of the helper's own
    xtest,               // the X server's XTEST extension
};

// The desktop the session names in XDG_CURRENT_DESKTOP, as far as the routes care.
enum class DesktopKind { other, gnome, kde };

// What the session offers, as the helper found it when it opened the desktop.
struct SessionFacts {
    bool wayland = false; // a Wayland session (an X server there is XWayland)
    DesktopKind desktop = DesktopKind::other;
    // The X server
    bool xServer = false; // reached
    bool xKeymap = false; // it has a usable XKB keymap
    bool xinput2 = false; // XInput 2
    bool xtest = false;   // XTEST
    // The Wayland compositor
    bool compositor = false;      // reached
    bool seat = false;            // it has a seat
    bool dataControl = false;     // ext or zwlr data control
    bool virtualKeyboard = false; // zwp_virtual_keyboard_manager_v1
    bool fakeInput = false;       // org_kde_kwin_fake_input (KWin grants it by desktop entry)
    bool plasmaWindows = false;   // org_kde_plasma_window_management (likewise)
    bool swayIpc = false;         // SWAYSOCK names sway's socket
    bool foreignToplevel = false; // zwlr_foreign_toplevel_manager_v1
    bool hyprlandIpc = false;     // HYPRLAND_INSTANCE_SIGNATURE names Hyprland's socket
    bool niriIpc = false;         // NIRI_SOCKET names niri's socket
    // Elsewhere
    bool kwinOnBus = false;  // org.kde.KWin on the session bus (KWin's scripting)
    bool sessionBus = false; // the session bus answers
    bool uinput = false;     // /dev/uinput can be written
    // Why there is no X server or no compositor, in a few words, where there is none.
    std::string noX;
    std::string noCompositor;
};

struct RouteChoice {
    Route route;
    std::string why; // why this route is there, in a few words
    bool operator==(const RouteChoice&) const = default;
};

// The routes of one job, in the order they are tried; none where nothing serves, with why.
struct JobChoice {
    std::vector<RouteChoice> routes;
    std::string none;    // why no route serves, where `routes` is empty
    bool forced = false; // PLUVO_HELPER_ROUTES chose the route

    bool has(Route route) const;
};

struct RouteChoices {
    JobChoice frontWindow, keys, clipboard, chord;
    const JobChoice& of(Job job) const;
    JobChoice& of(Job job);
};

// A route forced per job (none where the job is turned off), and what could not be read.
struct RouteOverrides {
    std::optional<std::optional<Route>> frontWindow, keys, clipboard, chord;
    std::vector<std::string> problems; // the pairs that were not understood, as written

    const std::optional<std::optional<Route>>& of(Job job) const;
    std::optional<std::optional<Route>>& of(Job job);
};

// Reads the value of PLUVO_HELPER_ROUTES: `job=route` pairs separated by commas.
RouteOverrides parseRouteOverrides(std::string_view text);

// The routes of every job for a session with `facts`.
RouteChoices chooseRoutes(const SessionFacts& facts, const RouteOverrides& overrides = {});

// Names as written in PLUVO_HELPER_ROUTES, and what a person reads.
std::string_view jobName(Job job);
std::string_view jobTitle(Job job);
std::string_view routeName(Route route);
std::string_view routeTitle(Route route);
std::optional<Route> routeNamed(std::string_view name);
std::optional<Job> jobNamed(std::string_view name);
// The job a route serves.
Job jobOf(Route route);

// One line for the diagnostics file: the routes in order with their reasons, or why none.
std::string describe(const JobChoice& choice);

inline constexpr Job allJobs[] = {Job::frontWindow, Job::keys, Job::clipboard, Job::chord};

} // namespace pluvo::helper::app
