#include "Desktop.hpp"

#include "apps/WindowProcess.hpp"
#include "clipboard/LazyPasteboard.hpp"
#include "evdev/EvdevKeySource.hpp"
#include "evdev/UinputChord.hpp"
#include "kde/FakeInputChord.hpp"
#include "kde/KwinScriptWindows.hpp"
#include "kde/KwinSettings.hpp"
#include "kde/PlasmaWindows.hpp"
#include "keys/KeyChain.hpp"
#include "loop/Output.hpp"
#include "loop/Timers.hpp"
#include "none/NoDesktop.hpp"
#include "portal/PortalChord.hpp"
#include "portal/PortalKeySource.hpp"
#include "wayland/CompositorSockets.hpp"
#include "wayland/ForeignToplevels.hpp"
#include "wayland/SwayWindows.hpp"
#include "wayland/VirtualKeyboardChord.hpp"
#include "wayland/WaylandClipboard.hpp"
#include "wayland/WaylandConnection.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/XConnection.hpp"
#include "x11/XKeymap.hpp"
#include "x11/XTestChord.hpp"
#include "x11/XiKeySource.hpp"
#include "x11/selection/X11Pasteboard.hpp"
#include "xkb/EnvironmentKeymap.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace pluvo::helper::app {

namespace {

// Where an X11 session announces its accessibility bus: the root window's `AT_SPI_BUS`, on the
// X server the desktop is connected to now.
atspi::Buses::BusHint rootWindowHint(std::function<x11::XConnection*()> current) {
    return [current]() -> std::optional<std::string> {
        x11::XConnection* x = current();
        if (!x || !x->usable()) {
            return std::nullopt;
        }
        auto property = x->property(x->root(), x->atom("AT_SPI_BUS"), XCB_ATOM_STRING);
        if (!property || property->format != 8 || property->bytes.empty()) {
            return std::nullopt;
        }
        return property->bytes;
    };
}

constexpr const char* noKeysMessage =
    "No key can be watched on this session: membership of the input group, or a desktop with "
    "the shortcut portal, would let the helper see the shortcut.";
constexpr const char* kwinEscapeMessage =
    "KWin shows this helper only key combinations: Escape pressed alone is not seen.";
constexpr const char* portalMessage =
    "The desktop's shortcut portal reports only the shortcut itself: another key pressed with "
    "it and Escape are not seen.";
constexpr const char* gnomeSuperMessage =
    "GNOME's shortcut portal cannot bind the Super key alone: the shortcut works only as the "
    "user binds it in the desktop's settings.";
constexpr const char* gnomeSuperWhy =
    "GNOME's shortcut portal cannot bind the Super key alone (GNOME Shell keeps it for its "
    "overview): configure another shortcut, or bind \"Push to talk\" to other keys in GNOME's "
    "settings (it is heard from its first press on)";

// Seconds the keys of a chord posted through the compositor may take to come back through
// XWayland.
constexpr double ownKeysLimit = 1.0;

// GNOME Shell binds the right Alt, Control or Shift key alone, but not the Super key alone:
// the binding is made, and no press of it ever comes (GNOME Shell 48; 51 binds Alt alone too).
bool superAlone(std::optional<core::Shortcut> shortcut) {
    return shortcut == core::Shortcut::rightCommand;
}

DesktopKind desktopKind(const Session& session) {
    if (session.isGnome()) {
        return DesktopKind::gnome;
    }
    if (session.desktopIs("KDE")) {
        return DesktopKind::kde;
    }
    return DesktopKind::other;
}

// Whether `name` has an owner on `bus`, asked without starting anything.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, sessionBusStartLimitMs, nullptr, nullptr);
    if (!reply) {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The path of this program, as KWin's grant entry must name it.
std::string executablePath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("the helper's path") : path.string();
}

// The warnings of the routes go to the host as log events.
void warn(core::LogLevel level, std::string_view message) {
    log(level, message);
}

} // namespace

// Everything that serves the jobs now, with the connections it runs on; declared in the order it
// is built, so that the backends go before the connections they use.
struct Desktop::Backends {
    SessionFacts facts;
    RouteChoices routes;
    std::unique_ptr<x11::XConnection> x;
    std::unique_ptr<x11::XKeymap> xKeymap;
    std::unique_ptr<wayland::WaylandConnection> wayland;
    Ref<GDBusConnection> sessionBus; // the one the routes were opened on
    std::unique_ptr<xkb::Keymap> environmentKeymap;
    std::vector<std::unique_ptr<core::PasteChord>> chords;
    std::vector<core::ChordChain::Link> chordLinks;
    std::vector<std::unique_ptr<core::WindowSource>> windowSources;
    std::vector<std::unique_ptr<core::KeySource>> keySources;
    std::unique_ptr<core::KeySource> keys;
    keys::KeyChain* keyChain = nullptr; // `keys`, where it is a chain of routes
    std::unique_ptr<core::Clipboard> clipboard;
    std::unique_ptr<core::Pasteboard> selection;
    std::string keysWhy;
    std::vector<std::function<void()>> stops;
};

// -- opening ----------------------------------------------------------------------------------

Desktop::Desktop(const Session& session, GMainContext* context)
    : session_(session), context_(context) {
    overrides_ = parseRouteOverrides(session.routeOverrides.value_or(""));
    accessibility_ = std::make_unique<atspi::AtspiDesktop>(rootWindowHint(
        [this]() -> x11::XConnection* { return current_ ? current_->x.get() : nullptr; }));
}

std::unique_ptr<Desktop> Desktop::survey(const Session& session, GMainContext* context) {
    std::unique_ptr<Desktop> desktop(new Desktop(session, context));
    desktop->current_ = desktop->connect(nullptr);
    return desktop;
}

std::unique_ptr<Desktop> Desktop::open(const Session& session, GMainContext* context,
                                       const Note& note) {
    std::unique_ptr<Desktop> desktop = survey(session, context);
    Desktop& d = *desktop;
    d.note_ = note;
    if (note) {
        note("session", describeSession(session));
        for (const std::string& problem : d.overrides_.problems) {
            note("routes", std::string(routesVariable) + ": '" + problem +
                               "' is not a job=route pair the helper knows; ignored");
        }
    }
    std::unique_ptr<Backends> backends = std::move(d.current_);
    d.openRoutes(*backends);
    d.install(std::move(backends));
    d.watchConnections();
    return desktop;
}

const SessionFacts& Desktop::facts() const {
    return current_->facts;
}

const RouteChoices& Desktop::routes() const {
    return current_->routes;
}

void Desktop::openRoutes(Backends& b) {
    // The paste keyboard first: applications notice a new keyboard on the seat, and the
    // accessibility bus is asked nothing before it is there.
    openChord(b);
    openWindows(b);
    openKeys(b);
    openClipboard(b);
}

void Desktop::install(std::unique_ptr<Backends> backends) {
    // The ports switch over first; the old backends go after, before their connections.
    std::unique_ptr<Backends> old = std::move(current_);
    current_ = std::move(backends);
    Backends& b = *current_;
    chord_.relink(b.chordLinks);
    std::vector<core::WindowSource*> sources;
    for (const auto& source : b.windowSources) {
        sources.push_back(source.get());
    }
    windows_.replace(std::move(sources));
    keys_.switchTo(b.keys.get());
    clipboard_.switchTo(b.clipboard.get(), b.clipboard.get());
    selection_.switchTo(b.selection.get(), nullptr);
    old.reset();
}

std::unique_ptr<Desktop::Backends>
Desktop::connect(std::unique_ptr<wayland::WaylandConnection> wayland) {
    auto backends = std::make_unique<Backends>();
    Backends& b = *backends;
    const Session& session = session_;
    SessionFacts& f = b.facts;
    f.wayland = session.isWayland();
    f.desktop = desktopKind(session);
    f.swayIpc = session.swaySocket.has_value();
    f.hyprlandIpc = session.hyprlandSocket.has_value();
    f.niriIpc = session.niriSocket.has_value();

    // An X server: the session's own, or XWayland beside a Wayland compositor.
    if (session.x11Display) {
        b.x = x11::XConnection::open(context_);
        if (!b.x) {
            f.noX = "the X server of DISPLAY cannot be reached";
        }
    } else {
        f.noX = "there is no X server (DISPLAY is not set)";
    }
    if (!f.wayland && !current_) {
        // Connecting to the accessibility bus takes longer than anything else here: it goes on
        // beside the rest (the bus is found through the X server, so the connection is kept
        // meanwhile).
        current_ = std::move(backends);
        accessibility_->connectEarly();
        backends = std::move(current_);
    }
    if (b.x) {
        f.xServer = true;
        b.xKeymap = x11::XKeymap::load(*b.x);
        f.xKeymap = b.xKeymap != nullptr;
        f.xinput2 = x11::hasXInput2(*b.x);
        f.xtest = x11::hasXTest(*b.x);
    }

    // The compositor of a Wayland session.
    if (f.wayland) {
        b.wayland =
            wayland
                ? std::move(wayland)
                : wayland::WaylandConnection::open(
                      context_, session.waylandDisplay ? session.waylandDisplay->c_str() : nullptr,
                      &f.noCompositor);
        if (b.wayland) {
            b.wayland->attach(context_);
            f.compositor = true;
            f.seat = b.wayland->seat() != nullptr;
            f.dataControl = b.wayland->version("ext_data_control_manager_v1") ||
                            b.wayland->version("zwlr_data_control_manager_v1");
            f.virtualKeyboard = b.wayland->version("zwp_virtual_keyboard_manager_v1").has_value();
            f.fakeInput = b.wayland->version("org_kde_kwin_fake_input").has_value();
            f.plasmaWindows = b.wayland->version("org_kde_plasma_window_management").has_value();
            f.foreignToplevel = b.wayland->version("zwlr_foreign_toplevel_manager_v1").has_value();
        }
        f.uinput = evdev::uinputWritable();
        // The portals and KWin's scripting matter where the compositor offers no keyboard.
        // What the bus offers is settled here for the run, so a bus slow to answer (a loaded
        // machine) is given the time a start may take.
        if (f.desktop != DesktopKind::other) {
            GDBusConnection* bus = accessibility_->buses().sessionBus(sessionBusStartLimitMs);
            f.sessionBus = bus != nullptr;
            b.sessionBus = Ref<GDBusConnection>::retain(bus);
            f.kwinOnBus = bus && f.desktop == DesktopKind::kde && nameHasOwner(bus, "org.kde.KWin");
        }
    }
    b.routes = chooseRoutes(f, overrides_);
    return backends;
}

void Desktop::tell(Job job, const JobChoice& choice) {
    if (note_) {
        note_(jobTitle(job), describe(choice));
    }
}

// -- the paste chord --------------------------------------------------------------------------

const xkb::Keymap* Desktop::sessionKeymap(Backends& b) {
    if (b.wayland && b.wayland->keymap()) {
        return &b.wayland->keymap();
    }
    if (b.xKeymap && b.xKeymap->keys()) {
        return &b.xKeymap->keys();
    }
    if (!b.environmentKeymap) {
        b.environmentKeymap = xkb::environmentKeymap();
    }
    return b.environmentKeymap.get();
}

std::uint32_t Desktop::sessionGroup(Backends& b) {
    if (b.wayland && b.wayland->keymap()) {
        return b.wayland->group();
    }
    if (b.xKeymap && b.xKeymap->keys()) {
        return b.xKeymap->keys().activeLayout();
    }
    return 0;
}

std::function<void(const std::vector<xkb::ChordKey>&)> Desktop::ownKeysThroughX(Backends& b) {
    if (!b.x || !b.facts.wayland) {
        return {};
    }
    // Where KWin shows X11 clients the keys of Wayland windows, XWayland shows the chord's keys
    // too: the key source there must pass them by.
    x11::XConnection* x = b.x.get();
    return [x](const std::vector<xkb::ChordKey>& keys) {
        std::vector<std::pair<bool, xcb_keycode_t>> own;
        for (const xkb::ChordKey& key : keys) {
            if (key.key + 8 <= 255) {
                own.emplace_back(key.pressed, static_cast<xcb_keycode_t>(key.key + 8));
            }
        }
        x->expectOwnKeys(own, ownKeysLimit);
    };
}

std::unique_ptr<core::PasteChord> Desktop::openChordRoute(Backends& b, Route route) {
    Backends* backends = &b;
    switch (route) {
    case Route::virtualKeyboard:
        if (b.wayland) {
            auto chord = wayland::VirtualKeyboardChord::open(*b.wayland);
            if (chord) {
                accessibility_->quietUntil(chord->settledAt());
            }
            return chord;
        }
        return nullptr;
    case Route::uinput:
        if (b.wayland) {
            wayland::WaylandConnection* w = b.wayland.get();
            return std::make_unique<evdev::UinputChord>(
                [w]() -> const xkb::Keymap* { return w->keymap() ? &w->keymap() : nullptr; },
                [w] { return w->group(); }, &evdev::makeUinputKeyboard, evdev::newDeviceSettle,
                [w](double seconds) { w->pause(seconds); });
        }
        return nullptr;
    case Route::fakeInput:
        if (b.wayland) {
            return kde::FakeInputChord::open(
                *b.wayland, [this, backends] { return sessionKeymap(*backends); },
                [this, backends] { return sessionGroup(*backends); }, ownKeysThroughX(b));
        }
        return nullptr;
    case Route::remoteDesktopPortal: {
        GDBusConnection* bus = accessibility_->buses().sessionBus();
        if (!bus) {
            return nullptr;
        }
        portal::PortalSettings settings{
            .tokenFile = portal::defaultTokenFile(),
            .appId = PLUVO_PORTAL_APP_ID,
            .keymap = [this, backends] { return sessionKeymap(*backends); },
            .group = [this, backends] { return sessionGroup(*backends); },
            .log = &warn,
            .ownKeys = ownKeysThroughX(b),
        };
        return std::make_unique<portal::PortalChord>(bus, std::move(settings), context_);
    }
    case Route::xtest:
        if (b.x && b.xKeymap) {
            return std::make_unique<x11::XTestChord>(*b.x, b.xKeymap.get());
        }
        return nullptr;
    default:
        return nullptr;
    }
}

void Desktop::openChord(Backends& b) {
    for (const RouteChoice& route : b.routes.chord.routes) {
        if (auto chord = openChordRoute(b, route.route)) {
            // XTEST types into XWayland's windows only, beside a Wayland compositor.
            const bool everyWindow = !(route.route == Route::xtest && b.facts.wayland);
            b.chordLinks.push_back(
                {chord.get(), std::string(routeTitle(route.route)), everyWindow});
            b.chords.push_back(std::move(chord));
        }
    }
    JobChoice told = b.routes.chord;
    if (b.chordLinks.empty() && !told.routes.empty()) {
        told.routes.clear();
        told.none =
            std::string(routeTitle(b.routes.chord.routes.front().route)) + " could not be opened";
        b.routes.chord.none = told.none;
    }
    tell(Job::chord, told);
}

// -- the window in front ----------------------------------------------------------------------

std::unique_ptr<core::WindowSource> Desktop::openWindowRoute(Backends& b, Route route) {
    switch (route) {
    case Route::ewmh:
        if (b.x) {
            // XWayland names windows of its window manager's own active while Wayland windows
            // have the focus.
            return std::make_unique<x11::EwmhWindows>(*b.x, b.facts.wayland);
        }
        return nullptr;
    case Route::swayIpc:
        if (session_.swaySocket) {
            return std::make_unique<wayland::SwayWindows>(*session_.swaySocket);
        }
        return nullptr;
    case Route::plasmaWindows:
        if (b.wayland) {
            return kde::PlasmaWindows::open(*b.wayland);
        }
        return nullptr;
    case Route::kwinScript: {
        GDBusConnection* bus = accessibility_->buses().sessionBus();
        if (!bus) {
            return nullptr;
        }
        auto windows =
            std::make_unique<kde::KwinScriptWindows>(bus, context_, g_get_user_runtime_dir());
        kde::KwinScriptWindows* script = windows.get();
        b.stops.push_back([script] { script->unload(); });
        return windows;
    }
    case Route::activeFrame:
        return std::make_unique<atspi::ActiveFrameWindows>(*accessibility_);
    case Route::hyprlandIpc:
        if (session_.hyprlandSocket) {
            return std::make_unique<wayland::CompositorSocketWindows>(
                wayland::CompositorSocketWindows::Kind::hyprland, *session_.hyprlandSocket);
        }
        return nullptr;
    case Route::niriIpc:
        if (session_.niriSocket) {
            return std::make_unique<wayland::CompositorSocketWindows>(
                wayland::CompositorSocketWindows::Kind::niri, *session_.niriSocket);
        }
        return nullptr;
    case Route::foreignToplevel: {
        if (!b.wayland) {
            return nullptr;
        }
        // The toplevel list names no process: the session bus or the accessibility bus may.
        atspi::Buses* buses = &accessibility_->buses();
        auto frames = std::make_shared<atspi::ActiveFrameWindows>(*accessibility_);
        auto process = std::make_shared<apps::WindowProcess>(
            [buses] { return buses->sessionBus(); }, frames.get());
        return wayland::ForeignToplevelWindows::open(
            *b.wayland,
            [frames, process](const core::FrontWindow& toplevel) { return process->of(toplevel); });
    }
    default:
        return nullptr;
    }
}

void Desktop::openWindows(Backends& b) {
    kde::PlasmaWindows* windowList = nullptr;
    for (const RouteChoice& route : b.routes.frontWindow.routes) {
        auto source = openWindowRoute(b, route.route);
        if (!source) {
            continue;
        }
        if (route.route == Route::plasmaWindows) {
            windowList = static_cast<kde::PlasmaWindows*>(source.get());
        } else if (route.route == Route::ewmh && windowList) {
            // Asked only about the XWayland windows that KWin's list names as active.
            windowList->tellXwaylandWindows(std::move(source));
            continue;
        }
        b.windowSources.push_back(std::move(source));
    }
    tell(Job::frontWindow, b.routes.frontWindow);
}

// -- keys -------------------------------------------------------------------------------------

std::unique_ptr<core::KeySource> Desktop::openKeyRoute(Backends& b, Route route) {
    switch (route) {
    case Route::xinput:
    case Route::kwinXwayland:
        if (b.x && b.xKeymap) {
            return x11::XiKeySource::open(*b.x, *b.xKeymap);
        }
        return nullptr;
    case Route::evdev: {
        // Keys are named through the seat's own keymap where the compositor gave one, else the
        // environment's default keymap.
        wayland::WaylandConnection* seat = b.wayland.get();
        if (!b.environmentKeymap) {
            b.environmentKeymap = xkb::environmentKeymap();
        }
        return std::make_unique<evdev::EvdevKeySource>(
            session_.inputDirectory,
            [seat, fallback = b.environmentKeymap.get()]() -> const xkb::Keymap* {
                if (seat && seat->keymap()) {
                    return &seat->keymap();
                }
                return fallback;
            },
            context_);
    }
    case Route::shortcutsPortal: {
        atspi::Buses* buses = &accessibility_->buses();
        portal::PortalKeySettings settings;
        settings.appId = PLUVO_PORTAL_APP_ID;
        if (b.facts.desktop == DesktopKind::gnome) {
            settings.bindable = [](core::Shortcut shortcut) { return !superAlone(shortcut); };
            settings.unbindable = gnomeSuperWhy;
        }
        return std::make_unique<portal::PortalKeySource>([buses] { return buses->sessionBus(); },
                                                         &warn, std::move(settings));
    }
    default:
        return nullptr;
    }
}

void Desktop::openKeys(Backends& b) {
    const Session& session = session_;
    const JobChoice& choice = b.routes.keys;
    if (!b.facts.wayland && choice.routes.size() == 1 && choice.routes[0].route == Route::xinput) {
        // An X11 session: the X server sees every key.
        b.keys = openKeyRoute(b, Route::xinput);
        if (!b.keys) {
            b.keysWhy = "the X server has no XInput 2 extension";
        }
    } else if (!choice.routes.empty()) {
        std::vector<keys::KeyRoute> routes;
        for (const RouteChoice& chosen : choice.routes) {
            std::unique_ptr<core::KeySource> source = openKeyRoute(b, chosen.route);
            if (!source) {
                continue;
            }
            keys::KeyRoute route;
            route.source = source.get();
            if (chosen.route == Route::evdev) {
                auto* evdevKeys = static_cast<evdev::EvdevKeySource*>(source.get());
                route.follow = [evdevKeys](std::function<void()> changed) {
                    evdevKeys->watch(std::move(changed));
                };
            } else if (chosen.route == Route::kwinXwayland) {
                auto eavesdrops = [configHome = session.configHome,
                                   configDirs = std::vector<std::filesystem::path>(
                                       session.configDirs.begin(), session.configDirs.end())] {
                    return kde::xwaylandEavesdrops(configHome, configDirs);
                };
                route.allowed = [eavesdrops] {
                    kde::Eavesdrops seen = eavesdrops();
                    return seen == kde::Eavesdrops::all || seen == kde::Eavesdrops::combinations;
                };
                route.shortfall = [eavesdrops](const keys::KeyWish& wish) {
                    std::vector<std::string> out;
                    if (wish.escape && eavesdrops() != kde::Eavesdrops::all) {
                        out.emplace_back(kwinEscapeMessage);
                    }
                    return out;
                };
            } else if (chosen.route == Route::shortcutsPortal) {
                auto* portalKeys = static_cast<portal::PortalKeySource*>(source.get());
                route.shortfall = [gnome = b.facts.desktop ==
                                           DesktopKind::gnome](const keys::KeyWish& wish) {
                    std::vector<std::string> out;
                    if (!wish.shortcut) {
                        return out;
                    }
                    out.emplace_back(portalMessage);
                    if (gnome && superAlone(wish.shortcut)) {
                        out.emplace_back(gnomeSuperMessage);
                    }
                    return out;
                };
                route.follow = [portalKeys](std::function<void()> changed) {
                    portalKeys->watch(std::move(changed));
                };
                route.whyNotHeard = [portalKeys] { return portalKeys->whyNotHeard(); };
            }
            routes.push_back(std::move(route));
            b.keySources.push_back(std::move(source));
        }
        if (!routes.empty()) {
            auto chain = std::make_unique<keys::KeyChain>(std::move(routes), noKeysMessage, &warn);
            b.keyChain = chain.get();
            b.keys = std::move(chain);
        }
        if (b.facts.wayland && !choice.forced) {
            b.keysWhy =
                "on this Wayland session no keyboard under " + session.inputDirectory +
                " can be read (the input group), " +
                (choice.has(Route::kwinXwayland) ? "KWin shows X11 clients no keys, " : "") +
                "and no GlobalShortcuts portal answers";
        } else {
            b.keysWhy = "the route that PLUVO_HELPER_ROUTES forces does not serve";
        }
    } else {
        b.keysWhy = choice.none;
    }
    JobChoice told = choice;
    if (!b.keys) {
        told.routes.clear();
        told.none = b.keysWhy;
    }
    tell(Job::keys, told);
}

// -- the clipboard ----------------------------------------------------------------------------

void Desktop::openClipboard(Backends& b) {
    const JobChoice& choice = b.routes.clipboard;
    std::string opened;
    for (const RouteChoice& route : choice.routes) {
        if (route.route == Route::dataControl && b.wayland) {
            core::WindowSource* windows = &windows_;
            wayland::WaylandClipboard::FrontProcess frontProcess =
                [windows]() -> std::optional<pid_t> {
                std::optional<core::FrontWindow> front = windows->frontWindow();
                return front ? front->processId : std::nullopt;
            };
            auto clipboard = wayland::WaylandClipboard::open(*b.wayland, frontProcess);
            if (!clipboard) {
                continue;
            }
            opened = std::string("the seat's selection through ") + clipboard->protocol() +
                     (clipboard->canTellReader() ? "" : ", readers not told");
            b.clipboard = std::move(clipboard);
            // The primary selection, for the pastes that read it, made at the first of them.
            wayland::WaylandConnection* w = b.wayland.get();
            b.selection = std::make_unique<clipboard::LazyPasteboard>(
                [w, frontProcess]() -> std::unique_ptr<core::Pasteboard> {
                    auto primary = wayland::WaylandClipboard::open(
                        *w, frontProcess, "/proc", wayland::DataControl::Selection::primary);
                    if (!primary) {
                        return std::make_unique<none::NoClipboard>();
                    }
                    return primary;
                });
        } else if ((route.route == Route::x11Bridged || route.route == Route::x11) && b.x) {
            const bool xwayland = b.facts.wayland;
            auto pasteboard = std::make_unique<x11::X11Pasteboard>(b.x.get());
            if (xwayland) {
                pasteboard->onXwayland();
            }
            if (route.route == Route::x11Bridged) {
                // mutter carries the clipboard between XWayland and Wayland windows.
                pasteboard->readThroughCompositor();
            }
            b.clipboard = std::move(pasteboard);
            // PRIMARY, which Shift+Insert pastes in xterm and its kin, made at the first paste
            // that reads it.
            x11::XConnection* x = b.x.get();
            b.selection = std::make_unique<clipboard::LazyPasteboard>([x, xwayland] {
                auto primary =
                    std::make_unique<x11::X11Pasteboard>(x, x11::X11Pasteboard::Selection::primary);
                if (xwayland) {
                    primary->onXwayland();
                }
                return primary;
            });
            opened = route.route == Route::x11Bridged
                         ? std::string(routeTitle(route.route)) + ", and PRIMARY for Shift+Insert"
                         : "the X11 CLIPBOARD selection and PRIMARY for Shift+Insert";
            if (route.route == Route::x11 && !route.why.empty()) {
                opened += " (" + route.why + ")";
            }
        }
        if (b.clipboard) {
            break;
        }
    }
    if (!b.clipboard) {
        JobChoice told;
        told.none = choice.routes.empty() ? choice.none
                                          : std::string(routeTitle(choice.routes.front().route)) +
                                                " could not be opened";
        tell(Job::clipboard, told);
        return;
    }
    if (note_) {
        note_(jobTitle(Job::clipboard), opened);
    }
}

// -- answers ----------------------------------------------------------------------------------

std::string Desktop::whyNot(std::string_view job) {
    if (job == "accessibility") {
        return accessibility_->whyUnavailable();
    }
    const Backends& b = *current_;
    if (!lost_.empty() && (job == "listen" || job == "post")) {
        return "the connection to " + lost_ +
               " was lost; the helper connects again once it is back";
    }
    if (job == "listen") {
        // A route that is chosen but hears nothing yet (a shortcut portal before its binding)
        // tells why itself.
        if (b.keyChain) {
            std::string why = b.keyChain->whyNotHeard();
            if (!why.empty()) {
                return why;
            }
        }
        return b.keysWhy.empty() ? "the key source does not answer now" : b.keysWhy;
    }
    if (job == "post") {
        if (b.routes.chord.routes.empty()) {
            return b.routes.chord.none;
        }
        const std::string serving = chord_.servingName();
        if (serving == routeTitle(Route::remoteDesktopPortal)) {
            return "no remote-desktop portal session stands (it starts on a permissions "
                   "prompt once the user consents)";
        }
        // What would give the chord a route to Wayland windows.
        std::string help;
        if (b.facts.desktop == DesktopKind::kde && !b.facts.fakeInput) {
            help = "KWin grants this program no fake input: a desktop entry with Exec=" +
                   executablePath() + " and X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input would";
        }
        if (b.routes.chord.has(Route::remoteDesktopPortal)) {
            help += std::string(help.empty() ? "" : "; ") +
                    "the desktop's portal offers no remote-desktop keyboard";
        }
        if (b.facts.wayland && !b.facts.uinput) {
            help += std::string(help.empty() ? "" : "; ") + "/dev/uinput cannot be written";
        }
        if (serving == routeTitle(Route::xtest)) {
            if (b.facts.wayland && chord_.canPost()) {
                return "the paste keystroke goes through XTEST alone, which reaches XWayland's "
                       "windows only, not the Wayland windows" +
                       (help.empty() ? std::string() : " (" + help + ")");
            }
            return b.xKeymap ? "the X server has no XTEST extension"
                             : "the X server has no usable XKB keymap";
        }
        if (!serving.empty()) {
            return serving + " cannot post now";
        }
        return help.empty() ? "no route of the paste chord serves now" : help;
    }
    return "unknown";
}

void Desktop::stop() {
    connectionCheck_.reset();
    for (auto& stop : current_->stops) {
        stop();
    }
    current_->stops.clear();
}

// -- servers that go away ------------------------------------------------------------------

void Desktop::watchConnections() {
    connectionCheck_ = SourceHandle::every(context_, connectionCheckInterval,
                                           [this] { return checkConnections(); });
}

std::string Desktop::lostServers() const {
    const Backends& b = *current_;
    std::vector<std::string> lost;
    if (b.facts.compositor && b.wayland && !b.wayland->usable()) {
        lost.emplace_back("the Wayland compositor");
    }
    if (b.x && !b.x->usable()) {
        lost.emplace_back("the X server");
    }
    if (b.sessionBus && g_dbus_connection_is_closed(b.sessionBus.get())) {
        lost.emplace_back("the session bus");
    }
    std::string text;
    for (std::size_t i = 0; i < lost.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
    }
    return text;
}

bool Desktop::checkConnections() {
    if (lost_.empty()) {
        lost_ = lostServers();
        if (lost_.empty()) {
            return true;
        }
        if (note_) {
            note_("connection", "lost " + lost_ + "; connecting again once it is back");
        }
        pause_ = connectionCheckInterval;
        nextAttempt_ = now();
    }
    if (now() >= nextAttempt_) {
        reconnect();
    }
    return true;
}

void Desktop::reconnect() {
    const Backends& b = *current_;
    const bool wantWayland = b.facts.compositor;
    // A compositor that takes its time to answer a new client (KWin looks up its grants) is
    // waited for on a thread of its own; the main loop goes on meanwhile.
    if (wantWayland && !answered_ && !connecting_.valid()) {
        std::optional<std::string> name = session_.waylandDisplay;
        connecting_ = std::async(std::launch::async, [name] {
            return wayland::WaylandConnection::open(nullptr, name ? name->c_str() : nullptr,
                                                    nullptr, false);
        });
        return;
    }
    if (wantWayland && !answered_) {
        if (connecting_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return; // still waiting for the compositor's answer
        }
        answered_ = connecting_.get();
        if (!answered_) {
            nextAttempt_ = now() + pause_;
            pause_ = std::min(pause_ * 2, reconnectPauseLimit);
            return;
        }
    }
    if (busy && busy()) {
        // A paste under way finishes on the old backends (it fails where they are gone).
        nextAttempt_ = now() + 0.1;
        return;
    }
    std::unique_ptr<Backends> fresh = connect(std::move(answered_));
    const bool back = (!b.facts.compositor || fresh->facts.compositor) &&
                      (!b.facts.xServer || fresh->facts.xServer) &&
                      (!b.facts.sessionBus || fresh->facts.sessionBus);
    if (!back) {
        nextAttempt_ = now() + pause_;
        pause_ = std::min(pause_ * 2, reconnectPauseLimit);
        return;
    }
    openRoutes(*fresh);
    install(std::move(fresh));
    if (note_) {
        note_("connection", "connected again to " + lost_);
    }
    lost_.clear();
}

Desktop::~Desktop() {
    connectionCheck_.reset();
    if (connecting_.valid()) {
        connecting_.wait();
    }
    // The ports let go of the backends before they go.
    chord_.relink({});
    windows_.replace({});
    keys_.switchTo(nullptr);
    clipboard_.switchTo(nullptr, nullptr);
    selection_.switchTo(nullptr, nullptr);
    current_.reset();
}

} // namespace pluvo::helper::app
