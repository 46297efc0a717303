// The helper's one connection to the X server, shared by the keyboard monitors, the keystroke
// and the CLIPBOARD selection. It owns an unmapped window of its own (for selections and
// server timestamps) and routes every event to the handlers in arrival order. Main thread
// only.
#pragma once

#include "loop/Handles.hpp"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <glib.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A reply or event of XCB, freed with free().
template <class T> using XPtr = std::unique_ptr<T, FreeDeleter>;
using EventPtr = XPtr<xcb_generic_event_t>;

// The reply of an XCB request, or null on error: `reply(xcb_get_property_reply, c, cookie)`.
template <class Fn, class Cookie> auto reply(Fn fn, xcb_connection_t* c, Cookie cookie) {
    using T = std::remove_pointer_t<decltype(fn(c, cookie, nullptr))>;
    xcb_generic_error_t* error = nullptr;
    XPtr<T> result(fn(c, cookie, &error));
    std::free(error);
    return result;
}

// The event's type without the "sent by SendEvent" bit.
inline std::uint8_t eventType(const xcb_generic_event_t& event) {
    return event.response_type & 0x7f;
}

// Lengths as X11 requests carry them: atom names in 16 bits, property data in 32. What the
// helper sends is far below both (atom names are short, one request holds at most a chunk).
inline std::uint16_t nameLength(std::size_t length) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(length, UINT16_MAX));
}
inline std::uint32_t dataLength(std::size_t length) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(length, UINT32_MAX));
}

class XConnection {
public:
    using Handler = std::function<bool(const xcb_generic_event_t&)>;
    using HandlerId = unsigned;

    // Connects to the display of the session. None when no X server can be reached.
    static std::unique_ptr<XConnection> open(GMainContext* context);

    // The main context the connection's events are read on; its users attach their timers
    // there too.
    GMainContext* context() const { return context_; }
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* raw() const { return connection_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    xcb_window_t window() const { return window_; }

    // False once the server has gone away; every request then fails quietly.
    bool usable() const;

    // The atom of `name`, interned once and remembered.
    xcb_atom_t atom(const std::string& name);

    // Asks for the atoms of `names` without waiting: their answers travel together, and
    // `atom` takes them when it is first asked for one.
    void prefetchAtoms(std::initializer_list<const char*> names);

    // Every event goes to the handlers in the order they were added; the first one that
    // returns true has consumed it.
    HandlerId addHandler(Handler handler);
    void removeHandler(HandlerId id);

    // Waits up to `timeout` seconds for an event that `wanted` accepts and returns it. Events
    // that arrive meanwhile are kept and handled afterwards, in order. Null on time-out or
    // when the connection breaks.
    EventPtr waitFor(const std::function<bool(const xcb_generic_event_t&)>& wanted, double timeout);

    // A timestamp of the server now, from a property change on the helper's window.
    // XCB_CURRENT_TIME when the server does not answer in time.
    xcb_timestamp_t serverTime();

    // One property of a window, or none when it is missing, of another type (unless
    // `type` is XCB_ATOM_ANY) or unreadable.
    struct Property {
        xcb_atom_t type;
        std::uint8_t format;
        std::string bytes;
    };
    std::optional<Property> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                     std::uint32_t maxBytes = 1 << 20);

    // The same in two steps, so that several requests share one round trip: ask for each one,
    // then take the answers. Every asked property must be taken.
    struct PropertyRequest {
        xcb_get_property_cookie_t cookie{};
        xcb_atom_t type = XCB_ATOM_NONE;
        bool sent = false;
    };
    PropertyRequest askProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                std::uint32_t maxBytes = 1 << 20);
    std::optional<Property> takeProperty(const PropertyRequest& request);

    // Reads the events that have arrived, without handling them, and tells whether one of
    // them (or of those read earlier and not handled yet) satisfies `test`.
    bool anyArrived(const std::function<bool(const xcb_generic_event_t&)>& test);

    // The X key codes of the keys the core keyboard holds now, in ascending order; empty when
    // the server does not answer.
    std::vector<xcb_keycode_t> keysHeld();

    // Handles the events that are queued now (in XCB or kept by `waitFor`).
    void dispatchPending();

    // Posts a key press or release through XTEST and remembers it as the helper's own, so that
    // whoever watches the keyboard can tell it from the user's keys. Starting a new series
    // forgets what was left of the last one.
    void beginOwnKeys();
    void postOwnKey(bool press, xcb_keycode_t key);

    // Remembers keys the helper posts another way (a compositor's fake input) that the server
    // will show its clients, for `seconds`: they count as the helper's own, in this order.
    void expectOwnKeys(const std::vector<std::pair<bool, xcb_keycode_t>>& keys, double seconds);

    // Whether a raw key event (its sequence number, press or release, key) is one of the
    // helper's own; each own key is taken once. The server stamps the events of a posted key
    // with the number of the request that posted it, or of a later one of ours.
    bool takeOwnKey(std::uint16_t sequence, bool press, xcb_keycode_t key);

private:
    XConnection(xcb_connection_t* connection, xcb_screen_t* screen, GMainContext* context);
    void readAvailable();
    void pullQueued();
    void deliver(const xcb_generic_event_t& event);
    void noteBroken();

    static gboolean prepare(GSource* source, gint* timeout);
    static gboolean check(GSource* source);
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer);

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    xcb_window_t window_ = XCB_NONE;
    GMainContext* context_;
    SourceHandle source_;
    gpointer fdTag_ = nullptr;
    bool broken_ = false;
    std::deque<EventPtr> kept_; // events read but not handled yet, oldest first
    std::vector<std::pair<HandlerId, Handler>> handlers_;
    HandlerId nextHandler_ = 1;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
    std::unordered_map<std::string, xcb_intern_atom_cookie_t> atomsAsked_;

    struct OwnKey {
        std::uint16_t sequence;
        bool press;
        xcb_keycode_t key;
    };
    std::deque<OwnKey> ownKeys_;
    struct ExpectedKey {
        bool press;
        xcb_keycode_t key;
        double until;
    };
    std::deque<ExpectedKey> expectedKeys_;
};

} // namespace pluvo::helper::x11
