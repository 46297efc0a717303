// The helper's one connection to the Wayland compositor, read by the GLib main loop: the
// globals it announces, the first seat with its keyboard's keymap, bounded round trips and the
// compositor's process id. Every wait on the compositor has a deadline, so that a compositor
// that stops answering can delay the helper but never hang it.
//
// Main thread only.
#pragma once

#include "loop/Handles.hpp"
#include "xkb/Keymap.hpp"

#include <functional>
#include <glib.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct wl_interface;
struct xkb_context;

namespace pluvo::helper::wayland {

// Seconds the connection waits for the compositor in each round trip, and for its first answer
// at start (KWin checks a program's desktop entry when it connects, which took 0.8 s on an idle
// test machine; a loaded one takes longer).
inline constexpr double roundTripLimit = 1.0;
inline constexpr double startLimit = 5.0;

class WaylandConnection {
public:
    // Connects to the compositor of `name` (WAYLAND_DISPLAY when null), learns its globals,
    // binds the first seat and waits for its keyboard's keymap (each step bounded). None when
    // there is no compositor or it does not answer; then `why` says which, if given. The main
    // loop of `context` (the global default one when null) reads the connection from then on;
    // with `read` false no main loop does until `attach`: the connection may be made on
    // another thread and handed over.
    static std::unique_ptr<WaylandConnection> open(GMainContext* context,
                                                   const char* name = nullptr,
                                                   std::string* why = nullptr, bool read = true);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Reads the connection from `context`'s main loop from now on (nothing when it is read
    // already).
    void attach(GMainContext* context);

    wl_display* display() const { return display_; }
    // The main context the connection's events are read on; its users attach their sources
    // there too.
    GMainContext* context() const { return context_; }
    bool usable() const;

    // The version of the global named `interface`, or none when the compositor has none.
    std::optional<std::uint32_t> version(std::string_view interface) const;

    // Binds the global named like `interface` at the lower of its version and `highest`; null
    // when there is none.
    void* bind(const wl_interface* interface, std::uint32_t highest);

    wl_seat* seat() const { return seat_; }

    // The keymap of the seat's keyboard, as the compositor last sent it (text and compiled);
    // empty while the seat has no keyboard.
    const std::string& keymapText() const { return keymapText_; }
    const xkb::Keymap& keymap() const { return keymap_; }
    // The layout group the seat's keyboard last reported (0 until the helper is told).
    std::uint32_t group() const { return group_; }

    // Sends what is queued and handles what has arrived, without waiting.
    void flush();
    void dispatchPending();

    // Waits until the compositor has handled every request sent so far, handling events
    // meanwhile; false when `limit` seconds pass first or the connection fails.
    bool roundTrip(double limit = roundTripLimit);

    // Handles events until `done` is true; false when `limit` seconds pass first or the
    // connection fails.
    bool dispatchUntil(const std::function<bool()>& done, double limit);

    // Lets `seconds` pass, handling events meanwhile: a compositor ends a client whose messages
    // pile up unread (sway 1.7 does once its buffer for them is full).
    void pause(double seconds);

    // The compositor's process, from the socket's credentials.
    std::optional<pid_t> compositorProcess() const { return compositor_; }

private:
    WaylandConnection() = default;
    struct Source;
    struct Listeners;

    void startSource(GMainContext* context);
    void cancelSourceRead();
    void seatCapabilities(std::uint32_t capabilities);
    void keymapArrived(std::uint32_t format, int fd, std::uint32_t size);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    struct Global {
        std::uint32_t name;
        std::string interface;
        std::uint32_t version;
    };
    std::vector<Global> globals_;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    xkb_context* xkb_ = nullptr;
    std::string keymapText_;
    xkb::Keymap keymap_;
    std::uint32_t group_ = 0;
    std::optional<pid_t> compositor_;
    GMainContext* context_ = nullptr;
    SourceHandle source_;
};

} // namespace pluvo::helper::wayland
