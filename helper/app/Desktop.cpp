#include "Desktop.hpp"

#include "clipboard/LazyPasteboard.hpp"
#include "evdev/EvdevKeySource.hpp"
#include "evdev/UinputChord.hpp"
#include "kde/FakeInputChord.hpp"
#include "kde/KwinScriptWindows.hpp"
#include "kde/KwinSettings.hpp"
#include "kde/PlasmaWindows.hpp"
#include "keys/KeyChain.hpp"
#include "loop/Output.hpp"
#include "none/NoDesktop.hpp"
#include "portal/PortalChord.hpp"
#include "portal/PortalKeySource.hpp"
#include "wayland/SwayWindows.hpp"
#include "wayland/VirtualKeyboardChord.hpp"
#include "wayland/WaylandClipboard.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/XTestChord.hpp"
#include "x11/XiKeySource.hpp"
#include "x11/selection/X11Pasteboard.hpp"
#include "xkb/EnvironmentKeymap.hpp"

#include <cstdlib>
#include <filesystem>

namespace pluvo::helper::app {

namespace {

// Where an X11 session announces its accessibility bus: the root window's `AT_SPI_BUS`.
atspi::Buses::BusHint rootWindowHint(x11::XConnection* x) {
    if (!x) {
        return {};
    }
    return [x]() -> std::optional<std::string> {
        if (!x->usable()) {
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
constexpr const char* gnomeModifierMessage =
    "GNOME's shortcut portal cannot bind a modifier key alone: the shortcut works only as the "
    "user binds it in the desktop's settings.";

// Seconds the keys of a chord posted through the compositor may take to come back through
// XWayland.
constexpr double ownKeysLimit = 1.0;

bool singleModifier(std::optional<core::Shortcut> shortcut) {
    return shortcut && *shortcut != core::Shortcut::controlOption;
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
        G_DBUS_CALL_FLAGS_NO_AUTO_START, atspi::busTimeoutMs, nullptr, nullptr);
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

// -- opening ----------------------------------------------------------------------------------

std::unique_ptr<Desktop> Desktop::survey(const Session& session, GMainContext* context) {
    std::unique_ptr<Desktop> desktop(new Desktop());
    desktop->connect(session, context);
    desktop->overrides_ = parseRouteOverrides(session.routeOverrides.value_or(""));
    desktop->routes_ = chooseRoutes(desktop->facts_, desktop->overrides_);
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
    // The paste keyboard first: applications notice a new keyboard on the seat, and the
    // accessibility bus is asked nothing before it is there.
    d.openChord(context);
    d.openWindows(session, context);
    d.openKeys(session, context);
    d.openClipboard();
    return desktop;
}

void Desktop::connect(const Session& session, GMainContext* context) {
    SessionFacts& f = facts_;
    f.wayland = session.isWayland();
    f.desktop = desktopKind(session);
    f.swayIpc = session.swaySocket.has_value();

    // An X server: the session's own, or XWayland beside a Wayland compositor.
    if (session.x11Display) {
        x_ = x11::XConnection::open(context);
        if (!x_) {
            f.noX = "the X server of DISPLAY cannot be reached";
        }
    } else {
        f.noX = "there is no X server (DISPLAY is not set)";
    }
    accessibility_ = std::make_unique<atspi::AtspiDesktop>(rootWindowHint(x_.get()));
    if (!f.wayland) {
        // Connecting to the accessibility bus takes longer than anything else here: it goes on
        // beside the rest.
        accessibility_->connectEarly();
    }
    if (x_) {
        f.xServer = true;
        xKeymap_ = x11::XKeymap::load(*x_);
        f.xKeymap = xKeymap_ != nullptr;
        f.xinput2 = x11::hasXInput2(*x_);
        f.xtest = x11::hasXTest(*x_);
    }

    // The compositor of a Wayland session.
    if (f.wayland) {
        wayland_ = wayland::WaylandConnection::open(
            context, session.waylandDisplay ? session.waylandDisplay->c_str() : nullptr,
            &f.noCompositor);
        if (wayland_) {
            f.compositor = true;
            f.seat = wayland_->seat() != nullptr;
            f.dataControl = wayland_->version("ext_data_control_manager_v1") ||
                            wayland_->version("zwlr_data_control_manager_v1");
            f.virtualKeyboard = wayland_->version("zwp_virtual_keyboard_manager_v1").has_value();
            f.fakeInput = wayland_->version("org_kde_kwin_fake_input").has_value();
            f.plasmaWindows = wayland_->version("org_kde_plasma_window_management").has_value();
        }
        f.uinput = evdev::uinputWritable();
        // The portals and KWin's scripting matter where the compositor offers no keyboard.
        if (f.desktop != DesktopKind::other) {
            GDBusConnection* bus = accessibility_->buses().sessionBus();
            f.sessionBus = bus != nullptr;
            f.kwinOnBus = bus && f.desktop == DesktopKind::kde && nameHasOwner(bus, "org.kde.KWin");
        }
    }
}

void Desktop::tell(Job job, const JobChoice& choice) {
    if (note_) {
        note_(jobTitle(job), describe(choice));
    }
}

// -- the paste chord --------------------------------------------------------------------------

const xkb::Keymap* Desktop::sessionKeymap() {
    if (wayland_ && wayland_->keymap()) {
        return &wayland_->keymap();
    }
    if (xKeymap_ && xKeymap_->keys()) {
        return &xKeymap_->keys();
    }
    if (!environmentKeymap_) {
        environmentKeymap_ = xkb::environmentKeymap();
    }
    return environmentKeymap_.get();
}

std::uint32_t Desktop::sessionGroup() {
    if (wayland_ && wayland_->keymap()) {
        return wayland_->group();
    }
    if (xKeymap_ && xKeymap_->keys()) {
        return xKeymap_->keys().activeLayout();
    }
    return 0;
}

std::function<void(const std::vector<xkb::ChordKey>&)> Desktop::ownKeysThroughX() {
    if (!x_ || !facts_.wayland) {
        return {};
    }
    // Where KWin shows X11 clients the keys of Wayland windows, XWayland shows the chord's keys
    // too: the key source there must pass them by.
    x11::XConnection* x = x_.get();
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

std::unique_ptr<core::PasteChord> Desktop::openChordRoute(Route route, GMainContext* context) {
    switch (route) {
    case Route::virtualKeyboard:
        if (wayland_) {
            auto chord = wayland::VirtualKeyboardChord::open(*wayland_);
            if (chord) {
                accessibility_->quietUntil(chord->settledAt());
            }
            return chord;
        }
        return nullptr;
    case Route::uinput:
        if (wayland_) {
            wayland::WaylandConnection* w = wayland_.get();
            return std::make_unique<evdev::UinputChord>(
                [w]() -> const xkb::Keymap* { return w->keymap() ? &w->keymap() : nullptr; },
                [w] { return w->group(); }, &evdev::makeUinputKeyboard);
        }
        return nullptr;
    case Route::fakeInput:
        if (wayland_) {
            return kde::FakeInputChord::open(
                *wayland_, [this] { return sessionKeymap(); }, [this] { return sessionGroup(); },
                ownKeysThroughX());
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
            .keymap = [this] { return sessionKeymap(); },
            .group = [this] { return sessionGroup(); },
            .log = &warn,
            .ownKeys = ownKeysThroughX(),
        };
        return std::make_unique<portal::PortalChord>(bus, std::move(settings), context);
    }
    case Route::xtest:
        if (x_ && xKeymap_) {
            return std::make_unique<x11::XTestChord>(*x_, xKeymap_.get());
        }
        return nullptr;
    default:
        return nullptr;
    }
}

void Desktop::openChord(GMainContext* context) {
    std::vector<core::ChordChain::Link> links;
    for (const RouteChoice& route : routes_.chord.routes) {
        if (auto chord = openChordRoute(route.route, context)) {
            links.push_back({chord.get(), std::string(routeTitle(route.route))});
            chords_.push_back(std::move(chord));
        }
    }
    JobChoice told = routes_.chord;
    if (links.empty()) {
        chord_ = std::make_unique<none::NoPasteChord>();
        if (!told.routes.empty()) {
            told.routes.clear();
            told.none = std::string(routeTitle(routes_.chord.routes.front().route)) +
                        " could not be opened";
            routes_.chord.none = told.none;
        }
    } else {
        chord_ = std::make_unique<core::ChordChain>(std::move(links));
    }
    tell(Job::chord, told);
}

// -- the window in front ----------------------------------------------------------------------

std::unique_ptr<core::WindowSource> Desktop::openWindowRoute(Route route, const Session& session,
                                                             GMainContext* context) {
    switch (route) {
    case Route::ewmh:
        if (x_) {
            return std::make_unique<x11::EwmhWindows>(*x_);
        }
        return nullptr;
    case Route::swayIpc:
        if (session.swaySocket) {
            return std::make_unique<wayland::SwayWindows>(*session.swaySocket);
        }
        return nullptr;
    case Route::plasmaWindows:
        if (wayland_) {
            return kde::PlasmaWindows::open(*wayland_);
        }
        return nullptr;
    case Route::kwinScript: {
        GDBusConnection* bus = accessibility_->buses().sessionBus();
        if (!bus) {
            return nullptr;
        }
        auto windows =
            std::make_unique<kde::KwinScriptWindows>(bus, context, g_get_user_runtime_dir());
        kde::KwinScriptWindows* script = windows.get();
        stops_.push_back([script] { script->unload(); });
        return windows;
    }
    case Route::activeFrame:
        return std::make_unique<atspi::ActiveFrameWindows>(*accessibility_);
    default:
        return nullptr;
    }
}

void Desktop::openWindows(const Session& session, GMainContext* context) {
    for (const RouteChoice& route : routes_.frontWindow.routes) {
        if (auto source = openWindowRoute(route.route, session, context)) {
            windows_.add(source.get());
            windowSources_.push_back(std::move(source));
        }
    }
    tell(Job::frontWindow, routes_.frontWindow);
}

// -- keys -------------------------------------------------------------------------------------

std::unique_ptr<core::KeySource> Desktop::openKeyRoute(Route route, const Session& session,
                                                       GMainContext* context) {
    switch (route) {
    case Route::xinput:
    case Route::kwinXwayland:
        if (x_ && xKeymap_) {
            return x11::XiKeySource::open(*x_, *xKeymap_);
        }
        return nullptr;
    case Route::evdev: {
        // Keys are named through the seat's own keymap where the compositor gave one, else the
        // environment's default keymap.
        wayland::WaylandConnection* seat = wayland_.get();
        if (!environmentKeymap_) {
            environmentKeymap_ = xkb::environmentKeymap();
        }
        return std::make_unique<evdev::EvdevKeySource>(
            session.inputDirectory,
            [seat, fallback = environmentKeymap_.get()]() -> const xkb::Keymap* {
                if (seat && seat->keymap()) {
                    return &seat->keymap();
                }
                return fallback;
            },
            context);
    }
    case Route::shortcutsPortal: {
        atspi::Buses* buses = &accessibility_->buses();
        return std::make_unique<portal::PortalKeySource>([buses] { return buses->sessionBus(); },
                                                         &warn);
    }
    default:
        return nullptr;
    }
}

void Desktop::openKeys(const Session& session, GMainContext* context) {
    const JobChoice& choice = routes_.keys;
    if (!facts_.wayland && choice.routes.size() == 1 && choice.routes[0].route == Route::xinput) {
        // An X11 session: the X server sees every key.
        keys_ = openKeyRoute(Route::xinput, session, context);
        if (!keys_) {
            keysWhy_ = "the X server has no XInput 2 extension";
        }
    } else if (!choice.routes.empty()) {
        std::vector<keys::KeyRoute> routes;
        for (const RouteChoice& chosen : choice.routes) {
            std::unique_ptr<core::KeySource> source = openKeyRoute(chosen.route, session, context);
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
                route.shortfall = [gnome = facts_.desktop ==
                                           DesktopKind::gnome](const keys::KeyWish& wish) {
                    std::vector<std::string> out;
                    if (!wish.shortcut) {
                        return out;
                    }
                    out.emplace_back(portalMessage);
                    if (gnome && singleModifier(wish.shortcut)) {
                        out.emplace_back(gnomeModifierMessage);
                    }
                    return out;
                };
                route.follow = [portalKeys](std::function<void()> changed) {
                    portalKeys->watch(std::move(changed));
                };
            }
            routes.push_back(std::move(route));
            keySources_.push_back(std::move(source));
        }
        if (!routes.empty()) {
            keys_ = std::make_unique<keys::KeyChain>(std::move(routes), noKeysMessage, &warn);
        }
        if (facts_.wayland && !choice.forced) {
            keysWhy_ = "on this Wayland session no keyboard under " + session.inputDirectory +
                       " can be read (the input group), " +
                       (choice.has(Route::kwinXwayland) ? "KWin shows X11 clients no keys, " : "") +
                       "and no GlobalShortcuts portal answers";
        } else {
            keysWhy_ = "the route that PLUVO_HELPER_ROUTES forces does not serve";
        }
    } else {
        keysWhy_ = choice.none;
    }
    JobChoice told = choice;
    if (!keys_) {
        keys_ = std::make_unique<none::NoKeySource>();
        told.routes.clear();
        told.none = keysWhy_;
    }
    tell(Job::keys, told);
}

// -- the clipboard ----------------------------------------------------------------------------

void Desktop::openClipboard() {
    const JobChoice& choice = routes_.clipboard;
    std::string opened;
    for (const RouteChoice& route : choice.routes) {
        if (route.route == Route::dataControl && wayland_) {
            core::WindowSource* windows = &windows_;
            wayland::WaylandClipboard::FrontProcess frontProcess =
                [windows]() -> std::optional<pid_t> {
                std::optional<core::FrontWindow> front = windows->frontWindow();
                return front ? front->processId : std::nullopt;
            };
            auto clipboard = wayland::WaylandClipboard::open(*wayland_, frontProcess);
            if (!clipboard) {
                continue;
            }
            opened = std::string("the seat's selection through ") + clipboard->protocol() +
                     (clipboard->canTellReader() ? "" : ", readers not told");
            clipboard_ = std::move(clipboard);
            // The primary selection, for the pastes that read it, made at the first of them.
            wayland::WaylandConnection* w = wayland_.get();
            selection_ = std::make_unique<clipboard::LazyPasteboard>(
                [w, frontProcess]() -> std::unique_ptr<core::Pasteboard> {
                    auto primary = wayland::WaylandClipboard::open(
                        *w, frontProcess, "/proc", wayland::DataControl::Selection::primary);
                    if (!primary) {
                        return std::make_unique<none::NoClipboard>();
                    }
                    return primary;
                });
        } else if (route.route == Route::x11Bridged && x_) {
            auto pasteboard = std::make_unique<x11::X11Pasteboard>(x_.get());
            // mutter carries the clipboard between XWayland and Wayland windows.
            pasteboard->readThroughCompositor();
            clipboard_ = std::move(pasteboard);
            opened = std::string(routeTitle(route.route));
        } else if (route.route == Route::x11 && x_) {
            clipboard_ = std::make_unique<x11::X11Pasteboard>(x_.get());
            x11::XConnection* x = x_.get();
            selection_ = std::make_unique<clipboard::LazyPasteboard>([x] {
                return std::make_unique<x11::X11Pasteboard>(x,
                                                            x11::X11Pasteboard::Selection::primary);
            });
            opened = "the X11 CLIPBOARD selection and PRIMARY for Shift+Insert";
            if (!route.why.empty()) {
                opened += " (" + route.why + ")";
            }
        }
        if (clipboard_) {
            break;
        }
    }
    if (!clipboard_) {
        clipboard_ = std::make_unique<none::NoClipboard>();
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
        return accessibility_->buses().whyUnavailable();
    }
    if (job == "listen") {
        return keysWhy_.empty() ? "the key source does not answer now" : keysWhy_;
    }
    if (job == "post") {
        if (routes_.chord.routes.empty()) {
            return routes_.chord.none;
        }
        auto* chain = dynamic_cast<core::ChordChain*>(chord_.get());
        const std::string serving = chain ? chain->servingName() : std::string();
        if (serving == routeTitle(Route::remoteDesktopPortal)) {
            return "no remote-desktop portal session stands (it starts on a permissions "
                   "prompt once the user consents)";
        }
        if (serving == routeTitle(Route::xtest)) {
            return xKeymap_ ? "the X server has no XTEST extension"
                            : "the X server has no usable XKB keymap";
        }
        if (!serving.empty()) {
            return serving + " cannot post now";
        }
        // No route is there: what would make one.
        std::string why;
        if (facts_.desktop == DesktopKind::kde && !facts_.fakeInput) {
            why = "KWin grants this program no fake input: a desktop entry with Exec=" +
                  executablePath() + " and X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input would";
        }
        if (routes_.chord.has(Route::remoteDesktopPortal)) {
            why += std::string(why.empty() ? "" : "; ") +
                   "the desktop's portal offers no remote-desktop keyboard";
        }
        return why.empty() ? "no route of the paste chord serves now" : why;
    }
    return "unknown";
}

void Desktop::stop() {
    for (auto& stop : stops_) {
        stop();
    }
    stops_.clear();
}

Desktop::~Desktop() = default;

} // namespace pluvo::helper::app
