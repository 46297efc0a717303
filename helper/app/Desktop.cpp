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

std::unique_ptr<Desktop> Desktop::open(const Session& session, GMainContext* context) {
    std::unique_ptr<Desktop> desktop(new Desktop());
    Desktop& d = *desktop;

    // An X server: the session's own, or XWayland beside a Wayland compositor.
    if (session.x11Display) {
        d.x_ = x11::XConnection::open(context);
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

    if (d.x_ && d.xKeymap_) {
        d.keys_ = x11::XiKeySource::open(*d.x_, *d.xKeymap_);
    }
    if (!d.keys_) {
        d.keys_ = std::make_unique<none::NoKeySource>();
    }

    const bool gnomeOnWayland = session.isWayland() && session.isGnome();
    if (d.x_) {
        auto pasteboard = std::make_unique<x11::X11Pasteboard>(d.x_.get());
        if (gnomeOnWayland) {
            // mutter carries the clipboard between XWayland and Wayland windows.
            pasteboard->readThroughCompositor();
        }
        d.clipboard_ = std::move(pasteboard);
        d.chord_ = std::make_unique<x11::XTestChord>(*d.x_, d.xKeymap_.get());
    } else {
        d.clipboard_ = std::make_unique<none::NoClipboard>();
        d.chord_ = std::make_unique<none::NoPasteChord>();
    }
    if (gnomeOnWayland) {
        if (auto chord = portalChord(d.xKeymap_.get())) {
            d.chord_ = std::move(chord);
        }
    }
    return desktop;
}

Desktop::~Desktop() = default;

} // namespace pluvo::helper::app
