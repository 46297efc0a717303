#include "WaylandConnection.hpp"

#include "loop/MainQueue.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-version.h>
#include <xkbcommon/xkbcommon.h>

namespace pluvo::helper::wayland {

namespace {

// The seat version the helper speaks: wl_keyboard with repeat_info.
constexpr std::uint32_t seatVersion = 5;
// The largest keymap the helper takes from the compositor.
constexpr std::uint32_t keymapLimit = 16u << 20;

} // namespace

// -- the main loop's source --------------------------------------------------------------------

// Reads the display's socket between the main loop's polls: a read is prepared before each
// poll and completed or cancelled right after it, so that no read is pending while handlers
// run (they may make round trips of their own).
struct WaylandConnection::Source {
    GSource base;
    WaylandConnection* connection;
    gpointer tag;
    bool reading;

    static gboolean prepare(GSource* base, gint* timeout) {
        auto* self = reinterpret_cast<Source*>(base);
        *timeout = -1;
        wl_display* display = self->connection->display_;
        // GLib skips a source's check when one of a higher priority is ready: a read prepared
        // last turn may still be pending.
        self->cancelRead();
        if (wl_display_prepare_read(display) != 0) {
            return TRUE; // events are queued: handle them first
        }
        self->reading = true;
        wl_display_flush(display);
        return FALSE;
    }

    // Gives up the read prepared before the poll, if it is still pending.
    void cancelRead() {
        if (reading) {
            reading = false;
            wl_display_cancel_read(connection->display_);
        }
    }

    static gboolean check(GSource* base) {
        auto* self = reinterpret_cast<Source*>(base);
        wl_display* display = self->connection->display_;
        if (!self->reading) {
            return FALSE;
        }
        self->reading = false;
        GIOCondition revents = g_source_query_unix_fd(base, self->tag);
        if (revents & (G_IO_IN | G_IO_ERR | G_IO_HUP)) {
            // A failed read marks the display as failed; dispatch then ends the source.
            wl_display_read_events(display);
            return TRUE;
        }
        wl_display_cancel_read(display);
        return FALSE;
    }

    static gboolean dispatch(GSource* base, GSourceFunc, gpointer) {
        auto* self = reinterpret_cast<Source*>(base);
        wl_display* display = self->connection->display_;
        bool failed = false;
        runGuarded([&] { failed = wl_display_dispatch_pending(display) < 0; });
        if (failed || wl_display_get_error(display) != 0) {
            return G_SOURCE_REMOVE;
        }
        wl_display_flush(display);
        return G_SOURCE_CONTINUE;
    }
};

// -- listeners -----------------------------------------------------------------------------------

struct WaylandConnection::Listeners {
    static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<WaylandConnection*>(data);
        self->globals_.push_back({name, interface, version});
    }
    static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<WaylandConnection*>(data);
        std::erase_if(self->globals_, [name](const Global& g) { return g.name == name; });
    }
    static constexpr wl_registry_listener registry{global, globalRemove};

    static void capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
        static_cast<WaylandConnection*>(data)->seatCapabilities(capabilities);
    }
    static void seatName(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener seat{capabilities, seatName};

    static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                       std::uint32_t size) {
        static_cast<WaylandConnection*>(data)->keymapArrived(format, fd, size);
    }
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) {}
    static void modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t group) {
        static_cast<WaylandConnection*>(data)->group_ = group;
    }
    static void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
    static constexpr wl_keyboard_listener keyboard{keymap, enter,     leave,
                                                   key,    modifiers, repeatInfo};

    static void syncDone(void* data, wl_callback* callback, std::uint32_t) {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(callback);
    }
    static constexpr wl_callback_listener sync{syncDone};
};

// -- the connection ------------------------------------------------------------------------------

std::unique_ptr<WaylandConnection> WaylandConnection::open(GMainContext* context, const char* name,
                                                           std::string* why, bool read) {
    std::unique_ptr<WaylandConnection> c(new WaylandConnection());
    c->display_ = wl_display_connect(name);
    if (!c->display_) {
        if (why) {
            *why = "the Wayland compositor cannot be reached";
        }
        return nullptr;
    }
#if WAYLAND_VERSION_MAJOR > 1 || (WAYLAND_VERSION_MAJOR == 1 && WAYLAND_VERSION_MINOR >= 23)
    // The most one read of the connection takes in (libwayland 1.23 and later, whose reads are
    // otherwise unbounded): a client that floods the helper's clipboard with requests sends
    // thousands of events, each with a pipe, and one read of all of them would install every
    // descriptor before any is handled, while the compositor, finding the connection full, ends
    // it. Smaller reads are handled between them, as older libwayland does.
    constexpr std::size_t readLimit = 4096;
    wl_display_set_max_buffer_size(c->display_, readLimit);
#endif
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(wl_display_get_fd(c->display_), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        peer.pid > 0) {
        c->compositor_ = peer.pid;
    }
    c->xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    c->registry_ = wl_display_get_registry(c->display_);
    wl_registry_add_listener(c->registry_, &Listeners::registry, c.get());
    if (!c->roundTrip(startLimit)) {
        if (why) {
            *why = "the Wayland compositor did not answer within 5 s";
        }
        return nullptr;
    }
    if (c->version(wl_seat_interface.name)) {
        c->seat_ = static_cast<wl_seat*>(c->bind(&wl_seat_interface, seatVersion));
        wl_seat_add_listener(c->seat_, &Listeners::seat, c.get());
        // The capabilities, then the keyboard's keymap.
        if (c->roundTrip() && c->keyboard_) {
            c->roundTrip();
        }
    }
    if (read) {
        c->startSource(context);
    }
    return c;
}

WaylandConnection::~WaylandConnection() {
    source_.reset();
    if (keyboard_) {
        wl_keyboard_destroy(keyboard_);
    }
    if (seat_) {
        wl_seat_destroy(seat_);
    }
    if (registry_) {
        wl_registry_destroy(registry_);
    }
    if (display_) {
        wl_display_disconnect(display_);
    }
    keymap_.replace(nullptr, nullptr);
    xkb_context_unref(xkb_);
}

void WaylandConnection::attach(GMainContext* context) {
    if (!source_.get()) {
        startSource(context);
    }
}

void WaylandConnection::startSource(GMainContext* context) {
    context_ = context;
    static GSourceFuncs funcs{Source::prepare, Source::check, Source::dispatch, nullptr, {}, {}};
    GSource* source = g_source_new(&funcs, sizeof(Source));
    auto* ours = reinterpret_cast<Source*>(source);
    ours->connection = this;
    ours->reading = false;
    ours->tag = g_source_add_unix_fd(source, wl_display_get_fd(display_),
                                     GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_name(source, "wayland");
    source_ = SourceHandle::attach(source, context);
}

bool WaylandConnection::usable() const {
    return display_ && wl_display_get_error(display_) == 0;
}

std::optional<std::uint32_t> WaylandConnection::version(std::string_view interface) const {
    for (const Global& global : globals_) {
        if (global.interface == interface) {
            return global.version;
        }
    }
    return std::nullopt;
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t highest) {
    for (const Global& global : globals_) {
        if (global.interface == interface->name) {
            return wl_registry_bind(registry_, global.name, interface,
                                    std::min(global.version, highest));
        }
    }
    return nullptr;
}

void WaylandConnection::flush() {
    if (display_) {
        wl_display_flush(display_);
    }
}

void WaylandConnection::cancelSourceRead() {
    // A read the main loop's source prepared and has not completed would make this thread wait
    // on itself.
    if (source_.get()) {
        reinterpret_cast<Source*>(source_.get())->cancelRead();
    }
}

void WaylandConnection::dispatchPending() {
    if (!usable()) {
        return;
    }
    cancelSourceRead();
    // Whatever has arrived on the socket, without waiting for more.
    if (wl_display_prepare_read(display_) == 0) {
        pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
        if (poll(&fd, 1, 0) > 0) {
            wl_display_read_events(display_);
        } else {
            wl_display_cancel_read(display_);
        }
    }
    wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
}

bool WaylandConnection::roundTrip(double limit) {
    if (!usable()) {
        return false;
    }
    // The flag outlives a round trip that times out: the callback may still come.
    auto done = std::make_shared<bool>(false);
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &Listeners::sync, done.get());
    bool answered = dispatchUntil([&] { return *done; }, limit);
    if (!answered && !*done) {
        wl_callback_destroy(callback); // its answer, if it comes, goes nowhere
    }
    return answered;
}

bool WaylandConnection::dispatchUntil(const std::function<bool()>& done, double limit) {
    if (!usable()) {
        return false;
    }
    cancelSourceRead();
    const double deadline = now() + limit;
    const int fd = wl_display_get_fd(display_);
    for (;;) {
        if (wl_display_dispatch_pending(display_) < 0) {
            return false;
        }
        if (done()) {
            return true;
        }
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) {
                return false;
            }
        }
        if (done()) {
            wl_display_cancel_read(display_);
            return true;
        }
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            return false;
        }
        const double left = deadline - now();
        if (left <= 0) {
            wl_display_cancel_read(display_);
            return false;
        }
        pollfd wanted{fd, POLLIN, 0};
        int ready = poll(&wanted, 1, static_cast<int>(std::ceil(left * 1000)));
        if (ready <= 0) {
            wl_display_cancel_read(display_);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return false;
            }
            continue; // the deadline is checked above
        }
        if (wl_display_read_events(display_) < 0) {
            return false;
        }
    }
}

void WaylandConnection::pause(double seconds) {
    const double until = now() + seconds;
    dispatchUntil([] { return false; }, seconds);
    // A connection that failed meanwhile cuts the pause short; the time still passes.
    if (const double left = until - now(); left > 0) {
        usleep(static_cast<useconds_t>(std::lround(left * 1e6)));
    }
}

void WaylandConnection::seatCapabilities(std::uint32_t capabilities) {
    const bool hasKeyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
    if (hasKeyboard && !keyboard_) {
        keyboard_ = wl_seat_get_keyboard(seat_);
        wl_keyboard_add_listener(keyboard_, &Listeners::keyboard, this);
    } else if (!hasKeyboard && keyboard_) {
        // The last keymap stays: it is still the one the seat's next keyboard most likely has.
        if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
            wl_keyboard_release(keyboard_);
        } else {
            wl_keyboard_destroy(keyboard_);
        }
        keyboard_ = nullptr;
    }
}

void WaylandConnection::keymapArrived(std::uint32_t format, int fd, std::uint32_t size) {
    const UniqueFd keymapFd(fd);
    std::string text;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= keymapLimit) {
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, keymapFd.get(), 0);
        if (mapped != MAP_FAILED) {
            const char* chars = static_cast<const char*>(mapped);
            text.assign(chars, strnlen(chars, size));
            munmap(mapped, size);
        }
    }
    if (text.empty() || text == keymapText_) {
        return;
    }
    xkb_keymap* keymap = xkb_keymap_new_from_buffer(
        xkb_, text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        return;
    }
    keymapText_ = std::move(text);
    keymap_.replace(keymap, xkb_state_new(keymap));
    group_ = 0;
}

} // namespace pluvo::helper::wayland
