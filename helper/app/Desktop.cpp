#include "Desktop.hpp"

#include "loop/Output.hpp"
#include "none/NoDesktop.hpp"
#include "portal/PortalChord.hpp"
#include "wayland/SwayWindows.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/XTestChord.hpp"
#include "x11/XiKeySource.hpp"
#include "x11/selection/X11Pasteboard.hpp"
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
std::unique_ptr<core::PasteChord> portalChord(const x11::XKeymap* xKeymap) {
    atspi::Buses buses;
    GDBusConnection* bus = buses.sessionBus();
    if (!bus) {
        return nullptr;
    }
    auto fallback = std::make_shared<xkb::Keymap>();
    portal::PortalSettings settings{
        .tokenFile = portal::defaultTokenFile(),
        .appId = PLUVO_PORTAL_APP_ID,
        .keyOfV = [xKeymap, fallback]() -> std::optional<std::uint32_t> {
            if (xKeymap && xKeymap->keys()) {
                return xkb::evdevKeyOfV(&xKeymap->keys());
            }
            if (!*fallback) {
                xkb::loadDefaultKeymap(*fallback);
            }
            return xkb::evdevKeyOfV(fallback.get());
        },
        .log = [](core::LogLevel level, std::string_view message) { log(level, message); },
    };
    return std::make_unique<portal::PortalChord>(bus, std::move(settings));
}

} // namespace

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
    if (d.x_) {
        d.xKeymap_ = x11::XKeymap::load(*d.x_);
    }

    d.accessibility_ = std::make_unique<atspi::AtspiDesktop>(rootWindowHint(d.x_.get()));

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
    if (d.x_ && d.xKeymap_) {
        d.keys_ = x11::XiKeySource::open(*d.x_, *d.xKeymap_);
        if (!d.keys_) {
            d.keysWhy_ = "the X server has no XInput 2 extension";
        }
    } else {
        d.keysWhy_ = d.x_ ? "the X server has no usable XKB keymap" : noX;
    }
    if (d.keys_) {
        tell("keys", "XInput 2 raw key events" + xwaylandOnly);
    } else {
        d.keys_ = std::make_unique<none::NoKeySource>();
        tell("keys", "none: " + d.keysWhy_);
    }

    const bool gnomeOnWayland = session.isWayland() && session.isGnome();
    if (d.x_) {
        auto pasteboard = std::make_unique<x11::X11Pasteboard>(d.x_.get());
        if (gnomeOnWayland) {
            // mutter carries the clipboard between XWayland and Wayland windows.
            pasteboard->readThroughCompositor();
        }
        d.clipboard_ = std::move(pasteboard);
        auto chord = std::make_unique<x11::XTestChord>(*d.x_, d.xKeymap_.get());
        if (!d.xKeymap_) {
            d.chordWhy_ = "the X server has no usable XKB keymap";
        } else if (!chord->canPost()) {
            d.chordWhy_ = "the X server has no XTEST extension";
        }
        d.chord_ = std::move(chord);
        tell("clipboard",
             "the X11 CLIPBOARD selection" +
                 (gnomeOnWayland ? std::string(" (mutter bridges it to Wayland windows)")
                                 : xwaylandOnly));
        if (!gnomeOnWayland) {
            tell("paste chord",
                 d.chordWhy_.empty() ? "XTEST" + xwaylandOnly : "none: " + d.chordWhy_);
        }
    } else {
        d.clipboard_ = std::make_unique<none::NoClipboard>();
        d.chord_ = std::make_unique<none::NoPasteChord>();
        d.chordWhy_ = noX;
        tell("clipboard", "none: " + noX);
        tell("paste chord", "none: " + noX);
    }
    if (gnomeOnWayland) {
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
