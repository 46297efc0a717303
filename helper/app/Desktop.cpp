#include "Desktop.hpp"

#include "evdev/UinputChord.hpp"
#include "none/NoDesktop.hpp"
#include "wayland/SwayWindows.hpp"
#include "wayland/VirtualKeyboardChord.hpp"
#include "wayland/WaylandClipboard.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/XTestChord.hpp"
#include "x11/XiKeySource.hpp"
#include "x11/selection/X11Pasteboard.hpp"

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
    // The compositor of a Wayland session.
    if (session.isWayland()) {
        d.wayland_ = wayland::WaylandConnection::open(
            context, session.waylandDisplay ? session.waylandDisplay->c_str() : nullptr);
    }
    // The paste keyboard first: applications notice a new keyboard on the seat, and the
    // accessibility bus is asked nothing before it is there.
    if (d.wayland_) {
        d.chord_ = wayland::VirtualKeyboardChord::open(*d.wayland_);
        if (!d.chord_ && evdev::uinputWritable()) {
            wayland::WaylandConnection* w = d.wayland_.get();
            d.chord_ = std::make_unique<evdev::UinputChord>(
                [w]() -> const xkb::Keymap* { return w->keymap() ? &w->keymap() : nullptr; },
                [w] { return w->group(); }, &evdev::makeUinputKeyboard);
        }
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

    if (d.wayland_) {
        core::WindowSource* windows = &d.windows_;
        d.clipboard_ =
            wayland::WaylandClipboard::open(*d.wayland_, [windows]() -> std::optional<pid_t> {
                std::optional<core::FrontWindow> front = windows->frontWindow();
                return front ? front->processId : std::nullopt;
            });
    }
    if (!d.clipboard_ && d.x_) {
        d.clipboard_ = std::make_unique<x11::X11Pasteboard>(d.x_.get());
    }
    if (!d.clipboard_) {
        d.clipboard_ = std::make_unique<none::NoClipboard>();
    }
    if (!d.chord_ && d.x_) {
        d.chord_ = std::make_unique<x11::XTestChord>(*d.x_, d.xKeymap_.get());
    }
    if (!d.chord_) {
        d.chord_ = std::make_unique<none::NoPasteChord>();
    }
    return desktop;
}

Desktop::~Desktop() = default;

} // namespace pluvo::helper::app
