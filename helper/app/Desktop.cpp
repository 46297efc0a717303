#include "Desktop.hpp"

#include "clipboard/LazyPasteboard.hpp"
#include "evdev/UinputChord.hpp"
#include "loop/Output.hpp"
#include "none/NoDesktop.hpp"
#include "portal/PortalChord.hpp"
#include "wayland/KwinSettings.hpp"
#include "wayland/SwayWindows.hpp"
#include "wayland/VirtualKeyboardChord.hpp"
#include "wayland/WaylandClipboard.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/XTestChord.hpp"
#include "x11/XiKeySource.hpp"
#include "x11/selection/X11Pasteboard.hpp"
#include "xkb/EnvironmentKeymap.hpp"
#include "xkb/KeyRoles.hpp"
#include "xkb/PasteKey.hpp"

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

bool singleModifier(std::optional<core::Shortcut> shortcut) {
    return shortcut && *shortcut != core::Shortcut::controlOption;
}

std::string describe(const Session& session) {
    auto value = [](const std::optional<std::string>& v) { return v ? *v : "unset"; };
    return "DISPLAY " + value(session.x11Display) + ", WAYLAND_DISPLAY " +
           value(session.waylandDisplay) + ", XDG_SESSION_TYPE " + value(session.sessionType) +
           ", SWAYSOCK " + (session.swaySocket ? "set" : "unset") + " (" +
           (session.isWayland() ? "a Wayland session" : "no Wayland session") + ")";
}

// GNOME on Wayland: the chord goes through the remote-desktop portal, on the key of "v" in
// the layout XWayland's core keyboard has (mutter hands it the session's), else in the one the
// environment names.
std::unique_ptr<core::PasteChord> portalChord(x11::XKeymap* xKeymap) {
    atspi::Buses buses;
    GDBusConnection* bus = buses.sessionBus();
    if (!bus) {
        return nullptr;
    }
    auto fallback = std::make_shared<std::unique_ptr<xkb::Keymap>>();
    portal::PortalSettings settings{
        .tokenFile = portal::defaultTokenFile(),
        .appId = PLUVO_PORTAL_APP_ID,
        .keyOfV = [xKeymap, fallback]() -> std::optional<std::uint32_t> {
            if (xKeymap && xKeymap->keys()) {
                return xkb::evdevKeyOfV(&xKeymap->keys());
            }
            if (!*fallback) {
                *fallback = xkb::environmentKeymap();
            }
            return xkb::evdevKeyOfV(fallback->get());
        },
        .log = [](core::LogLevel level, std::string_view message) { log(level, message); },
    };
    return std::make_unique<portal::PortalChord>(bus, std::move(settings));
}

} // namespace

// The keys of a Wayland session: the keyboards' nodes where this user may read them, else the
// X11 route where KWin shows X11 clients the keys of every window, else the desktop's
// shortcut portal.
void Desktop::openWaylandKeys(const Session& session, GMainContext* context) {
    // Keys are named through the seat's own keymap where the compositor gave one, else the
    // environment's default keymap.
    evdevKeymap_ = xkb::environmentKeymap();
    wayland::WaylandConnection* seat = wayland_.get();
    evdevKeys_ = std::make_unique<evdev::EvdevKeySource>(
        session.inputDirectory,
        [seat, fallback = evdevKeymap_.get()]() -> const xkb::Keymap* {
            if (seat && seat->keymap()) {
                return &seat->keymap();
            }
            return fallback;
        },
        context);
    if (x_ && xKeymap_) {
        xwaylandKeys_ = x11::XiKeySource::open(*x_, *xKeymap_);
    }
    atspi::Buses* buses = &accessibility_->buses();
    portalKeys_ =
        std::make_unique<portal::PortalKeySource>([buses] { return buses->sessionBus(); });

    std::vector<keys::KeyRoute> routes;
    keys::KeyRoute evdev;
    evdev::EvdevKeySource* evdevKeys = evdevKeys_.get();
    evdev.source = evdevKeys;
    evdev.follow = [evdevKeys](std::function<void()> changed) {
        evdevKeys->watch(std::move(changed));
    };
    routes.push_back(std::move(evdev));

    if (xwaylandKeys_ && session.desktopIs("KDE")) {
        keys::KeyRoute xwayland;
        xwayland.source = xwaylandKeys_.get();
        auto eavesdrops = [configHome = session.configHome] {
            return wayland::xwaylandEavesdrops(configHome);
        };
        xwayland.allowed = [eavesdrops] {
            wayland::Eavesdrops seen = eavesdrops();
            return seen == wayland::Eavesdrops::all || seen == wayland::Eavesdrops::combinations;
        };
        xwayland.shortfall = [eavesdrops](const keys::KeyWish& wish) {
            std::vector<std::string> out;
            if (wish.escape && eavesdrops() != wayland::Eavesdrops::all) {
                out.emplace_back(kwinEscapeMessage);
            }
            return out;
        };
        routes.push_back(std::move(xwayland));
    }

    keys::KeyRoute shortcuts;
    portal::PortalKeySource* portalKeys = portalKeys_.get();
    shortcuts.source = portalKeys;
    shortcuts.shortfall = [gnome = session.desktopIs("GNOME")](const keys::KeyWish& wish) {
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
    shortcuts.follow = [portalKeys](std::function<void()> changed) {
        portalKeys->watch(std::move(changed));
    };
    routes.push_back(std::move(shortcuts));

    keys_ = std::make_unique<keys::KeyChain>(
        std::move(routes), noKeysMessage,
        [](core::LogLevel level, std::string_view message) { log(level, message); });
}

std::unique_ptr<Desktop> Desktop::open(const Session& session, GMainContext* context,
                                       const Note& note) {
    std::unique_ptr<Desktop> desktop(new Desktop());
    Desktop& d = *desktop;
    auto tell = [&note](std::string_view topic, const std::string& text) {
        if (note) {
            note(topic, text);
        }
    };
    tell("session", describe(session));

    // An X server: the session's own, or XWayland beside a Wayland compositor.
    std::string noX;
    if (session.x11Display) {
        d.x_ = x11::XConnection::open(context);
        if (!d.x_) {
            noX = "the X server of DISPLAY cannot be reached";
        }
    } else {
        noX = "there is no X server (DISPLAY is not set)";
    }
    d.accessibility_ = std::make_unique<atspi::AtspiDesktop>(rootWindowHint(d.x_.get()));
    if (!session.isWayland()) {
        // Connecting to the accessibility bus takes longer than anything else here: it goes on
        // beside the rest.
        d.accessibility_->connectEarly();
    }
    if (d.x_) {
        d.xKeymap_ = x11::XKeymap::load(*d.x_);
    }
    // The compositor of a Wayland session.
    std::string noWayland;
    if (session.isWayland()) {
        d.wayland_ = wayland::WaylandConnection::open(
            context, session.waylandDisplay ? session.waylandDisplay->c_str() : nullptr);
        if (!d.wayland_) {
            noWayland = "the Wayland compositor cannot be reached";
        }
    }
    // The paste keyboard first: applications notice a new keyboard on the seat, and the
    // accessibility bus is asked nothing before it is there.
    if (d.wayland_) {
        d.chord_ = wayland::VirtualKeyboardChord::open(*d.wayland_);
        if (d.chord_) {
            tell("paste chord", "the helper's virtual keyboard (zwp_virtual_keyboard_v1)");
        } else if (evdev::uinputWritable()) {
            wayland::WaylandConnection* w = d.wayland_.get();
            d.chord_ = std::make_unique<evdev::UinputChord>(
                [w]() -> const xkb::Keymap* { return w->keymap() ? &w->keymap() : nullptr; },
                [w] { return w->group(); }, &evdev::makeUinputKeyboard);
            tell("paste chord",
                 std::string("a uinput keyboard, \"") + evdev::uinputKeyboardName + "\"");
        } else {
            noWayland = "the compositor has no virtual keyboard protocol and /dev/uinput cannot "
                        "be written";
        }
    }

    // A keyboard of the helper's own on the seat serves every window; nothing replaces it.
    const bool seatChord = d.chord_ != nullptr;

    // The window in front: the first source that can name it.
    if (d.x_) {
        d.windowSources_.push_back(std::make_unique<x11::EwmhWindows>(*d.x_));
    }
    if (session.swaySocket) {
        d.windowSources_.push_back(std::make_unique<wayland::SwayWindows>(*session.swaySocket));
    }
    // On an X11 session the window manager has the last word: a window it does not name as
    // active is not in front, whatever its toolkit says.
    if (!d.x_ || session.isWayland()) {
        d.windowSources_.push_back(std::make_unique<atspi::ActiveFrameWindows>(*d.accessibility_));
    }
    for (const auto& source : d.windowSources_) {
        d.windows_.add(source.get());
    }
    tell("front window", std::string(d.x_ ? "_NET_ACTIVE_WINDOW, " : "") +
                             (session.swaySocket ? "sway's IPC, " : "") +
                             (!d.x_ || session.isWayland() ? "the accessibility bus's active frame"
                                                           : "nothing else") +
                             ", in this order");

    const std::string xwaylandOnly =
        session.isWayland() ? " (on this Wayland session: XWayland windows only)" : "";
    if (session.isWayland()) {
        d.openWaylandKeys(session, context);
        d.keysWhy_ = "on this Wayland session no keyboard under " + session.inputDirectory +
                     " can be read (the input group), KWin shows X11 clients no keys, and no "
                     "GlobalShortcuts portal answers";
        tell("keys", "the first route that serves: the keyboards' evdev nodes under " +
                         session.inputDirectory +
                         (d.xwaylandKeys_ && session.desktopIs("KDE")
                              ? ", XInput 2 where KWin lets X11 clients see keys"
                              : "") +
                         ", the GlobalShortcuts portal");
    } else if (d.x_ && d.xKeymap_) {
        d.keys_ = x11::XiKeySource::open(*d.x_, *d.xKeymap_);
        if (!d.keys_) {
            d.keysWhy_ = "the X server has no XInput 2 extension";
        }
    } else {
        d.keysWhy_ = d.x_ ? "the X server has no usable XKB keymap" : noX;
    }
    if (d.keys_ && !session.isWayland()) {
        tell("keys", "XInput 2 raw key events");
    } else if (!d.keys_) {
        d.keys_ = std::make_unique<none::NoKeySource>();
        tell("keys", "none: " + d.keysWhy_);
    }

    if (d.wayland_) {
        core::WindowSource* windows = &d.windows_;
        wayland::WaylandClipboard::FrontProcess frontProcess = [windows]() -> std::optional<pid_t> {
            std::optional<core::FrontWindow> front = windows->frontWindow();
            return front ? front->processId : std::nullopt;
        };
        auto clipboard = wayland::WaylandClipboard::open(*d.wayland_, frontProcess);
        if (clipboard) {
            tell("clipboard", std::string("the seat's selection through ") + clipboard->protocol() +
                                  (clipboard->canTellReader() ? "" : ", readers not told"));
            d.clipboard_ = std::move(clipboard);
            // The primary selection, for the pastes that read it, made at the first of them.
            wayland::WaylandConnection* w = d.wayland_.get();
            d.selection_ = std::make_unique<clipboard::LazyPasteboard>(
                [w, frontProcess]() -> std::unique_ptr<core::Pasteboard> {
                    auto primary = wayland::WaylandClipboard::open(
                        *w, frontProcess, "/proc", wayland::DataControl::Selection::primary);
                    if (!primary) {
                        return std::make_unique<none::NoClipboard>();
                    }
                    return primary;
                });
        }
    }
    const bool gnomeOnWayland = session.isWayland() && session.isGnome();
    if (!d.clipboard_ && d.x_) {
        auto pasteboard = std::make_unique<x11::X11Pasteboard>(d.x_.get());
        if (gnomeOnWayland) {
            // mutter carries the clipboard between XWayland and Wayland windows.
            pasteboard->readThroughCompositor();
        } else {
            x11::XConnection* x = d.x_.get();
            d.selection_ = std::make_unique<clipboard::LazyPasteboard>([x] {
                return std::make_unique<x11::X11Pasteboard>(x,
                                                            x11::X11Pasteboard::Selection::primary);
            });
        }
        d.clipboard_ = std::move(pasteboard);
        tell("clipboard",
             "the X11 CLIPBOARD selection" +
                 (gnomeOnWayland ? std::string(" (mutter bridges it to Wayland windows)")
                                 : " and PRIMARY for Shift+Insert" + xwaylandOnly));
    }
    if (!d.clipboard_) {
        d.clipboard_ = std::make_unique<none::NoClipboard>();
        tell("clipboard", "none: " + (d.wayland_ ? std::string("the compositor has no data "
                                                               "control protocol")
                                                 : noX));
    }
    if (!d.chord_ && d.x_) {
        auto chord = std::make_unique<x11::XTestChord>(*d.x_, d.xKeymap_.get());
        if (!d.xKeymap_) {
            d.chordWhy_ = "the X server has no usable XKB keymap";
        } else if (!chord->canPost()) {
            d.chordWhy_ = "the X server has no XTEST extension";
        }
        d.chord_ = std::move(chord);
        tell("paste chord", d.chordWhy_.empty() ? "XTEST" + xwaylandOnly : "none: " + d.chordWhy_);
    }
    if (!d.chord_) {
        d.chord_ = std::make_unique<none::NoPasteChord>();
        d.chordWhy_ = noWayland.empty() ? noX : noWayland;
        tell("paste chord", "none: " + d.chordWhy_);
    }
    if (gnomeOnWayland && !seatChord) {
        if (auto chord = portalChord(d.xKeymap_.get())) {
            d.chord_ = std::move(chord);
            d.chordWhy_ = "no remote-desktop portal session stands (it starts on a permissions "
                          "prompt once the user consents)";
            tell("paste chord", "the remote-desktop portal");
        } else {
            tell("paste chord", "XTEST (XWayland windows only): the session bus cannot be "
                                "reached for the remote-desktop portal");
        }
    }
    return desktop;
}

std::string Desktop::whyNot(std::string_view job) {
    if (job == "accessibility") {
        return accessibility_->buses().whyUnavailable();
    }
    if (job == "listen") {
        return keysWhy_.empty() ? "the key source does not answer now" : keysWhy_;
    }
    if (job == "post") {
        return chordWhy_.empty() ? "the paste chord cannot be posted now" : chordWhy_;
    }
    return "unknown";
}

Desktop::~Desktop() = default;

} // namespace pluvo::helper::app
