#include "XConnection.hpp"

#include "loop/MainQueue.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <string_view>
#include <xcb/xtest.h>

namespace pluvo::helper::x11 {

namespace {

struct XSource {
    GSource base;
    XConnection* connection;
};

const char timestampProperty[] = "_PLUVO_HELPER_TIME";

} // namespace

std::unique_ptr<XConnection> XConnection::open(GMainContext* context) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) {
        xcb_screen_next(&it);
    }
    if (!it.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<XConnection>(new XConnection(connection, it.data, context));
}

XConnection::XConnection(xcb_connection_t* connection, xcb_screen_t* screen, GMainContext* context)
    : connection_(connection), screen_(screen), context_(context) {
    window_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    static constexpr std::string_view title = "pluvo-helper";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, title.size(), title.data());

    static GSourceFuncs funcs = {&XConnection::prepare,
                                 &XConnection::check,
                                 &XConnection::dispatch,
                                 nullptr,
                                 nullptr,
                                 nullptr};
    GSource* source = g_source_new(&funcs, sizeof(XSource));
    reinterpret_cast<XSource*>(source)->connection = this;
    fdTag_ = g_source_add_unix_fd(source, xcb_get_file_descriptor(connection_), G_IO_IN);
    source_ = SourceHandle::attach(source, context);
    xcb_flush(connection_);
}

XConnection::~XConnection() {
    for (auto& [name, cookie] : atomsAsked_) {
        xcb_discard_reply(connection_, cookie.sequence);
    }
    source_.reset();
    xcb_disconnect(connection_);
}

bool XConnection::usable() const {
    return !broken_ && !xcb_connection_has_error(connection_);
}

xcb_atom_t XConnection::atom(const std::string& name) {
    if (auto it = atoms_.find(name); it != atoms_.end()) {
        return it->second;
    }
    xcb_intern_atom_cookie_t cookie;
    if (auto asked = atomsAsked_.find(name); asked != atomsAsked_.end()) {
        cookie = asked->second;
        atomsAsked_.erase(asked);
    } else {
        cookie = xcb_intern_atom(connection_, 0, nameLength(name.size()), name.data());
    }
    auto answer = reply(xcb_intern_atom_reply, connection_, cookie);
    if (!answer) {
        return XCB_ATOM_NONE;
    }
    atoms_.emplace(name, answer->atom);
    return answer->atom;
}

void XConnection::prefetchAtoms(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string key(name);
        if (atoms_.contains(key) || atomsAsked_.contains(key)) {
            continue;
        }
        atomsAsked_.emplace(key,
                            xcb_intern_atom(connection_, 0, nameLength(key.size()), key.data()));
    }
}

XConnection::HandlerId XConnection::addHandler(Handler handler) {
    HandlerId id = nextHandler_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
}

void XConnection::removeHandler(HandlerId id) {
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

void XConnection::noteBroken() {
    if (broken_) {
        return;
    }
    broken_ = true;
    if (fdTag_) {
        g_source_remove_unix_fd(source_.get(), fdTag_);
        fdTag_ = nullptr;
    }
}

void XConnection::pullQueued() {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
        kept_.emplace_back(event);
    }
}

void XConnection::readAvailable() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        kept_.emplace_back(event);
    }
    if (xcb_connection_has_error(connection_)) {
        noteBroken();
    }
}

void XConnection::deliver(const xcb_generic_event_t& event) {
    // Handlers may add or remove handlers; walk a copy of the list.
    auto handlers = handlers_;
    for (auto& entry : handlers) {
        bool consumed = false;
        runGuarded([&] { consumed = entry.second(event); });
        if (consumed) {
            return;
        }
    }
}

void XConnection::dispatchPending() {
    if (!broken_) {
        readAvailable();
    }
    // Handlers may wait for events themselves, which appends to `kept_`; take one at a time.
    while (!kept_.empty()) {
        EventPtr event = std::move(kept_.front());
        kept_.pop_front();
        deliver(*event);
    }
    if (!broken_) {
        xcb_flush(connection_);
    }
}

bool XConnection::anyArrived(const std::function<bool(const xcb_generic_event_t&)>& test) {
    if (!broken_) {
        readAvailable();
    }
    return std::any_of(kept_.begin(), kept_.end(), [&](const EventPtr& e) { return test(*e); });
}

EventPtr XConnection::waitFor(const std::function<bool(const xcb_generic_event_t&)>& wanted,
                              double timeout) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (wanted(**it)) {
            EventPtr event = std::move(*it);
            kept_.erase(it);
            return event;
        }
    }
    const double deadline = now() + std::max(timeout, 0.0);
    xcb_flush(connection_);
    while (usable()) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
            EventPtr event(raw);
            if (wanted(*event)) {
                return event;
            }
            kept_.push_back(std::move(event));
        }
        if (xcb_connection_has_error(connection_)) {
            noteBroken();
            break;
        }
        double left = deadline - now();
        if (left <= 0) {
            break;
        }
        pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
        int ms = static_cast<int>(std::ceil(left * 1000.0));
        if (poll(&wait, 1, ms) < 0 && errno != EINTR) {
            break;
        }
    }
    return nullptr;
}

xcb_timestamp_t XConnection::serverTime() {
    xcb_atom_t name = atom(timestampProperty);
    // Replacing works whatever another client has made of the property (appending to a
    // property of another type or format fails); the time comes from the event alone.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, name, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    EventPtr event = waitFor(
        [&](const xcb_generic_event_t& e) {
            if (eventType(e) != XCB_PROPERTY_NOTIFY) {
                return false;
            }
            auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            return notify.window == window_ && notify.atom == name;
        },
        1.0);
    if (!event) {
        return XCB_CURRENT_TIME;
    }
    return reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
}

std::optional<XConnection::Property> XConnection::property(xcb_window_t window, xcb_atom_t name,
                                                           xcb_atom_t type,
                                                           std::uint32_t maxBytes) {
    return takeProperty(askProperty(window, name, type, maxBytes));
}

XConnection::PropertyRequest XConnection::askProperty(xcb_window_t window, xcb_atom_t name,
                                                      xcb_atom_t type, std::uint32_t maxBytes) {
    if (!usable() || window == XCB_NONE || name == XCB_ATOM_NONE) {
        return {};
    }
    return {xcb_get_property(connection_, 0, window, name, type, 0, (maxBytes + 3) / 4), type,
            true};
}

std::optional<XConnection::Property> XConnection::takeProperty(const PropertyRequest& request) {
    if (!request.sent) {
        return std::nullopt;
    }
    const xcb_atom_t type = request.type;
    auto answer = reply(xcb_get_property_reply, connection_, request.cookie);
    if (!answer || answer->type == XCB_ATOM_NONE ||
        (type != XCB_ATOM_ANY && answer->type != type)) {
        return std::nullopt;
    }
    Property result{answer->type, answer->format, {}};
    auto* data = static_cast<const char*>(xcb_get_property_value(answer.get()));
    result.bytes.assign(data,
                        static_cast<std::size_t>(xcb_get_property_value_length(answer.get())));
    return result;
}

std::vector<xcb_keycode_t> XConnection::keysHeld() {
    std::vector<xcb_keycode_t> keys;
    if (!usable()) {
        return keys;
    }
    auto answer = reply(xcb_query_keymap_reply, connection_, xcb_query_keymap(connection_));
    if (!answer) {
        return keys;
    }
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        if (answer->keys[keycode / 8] & (1u << (keycode % 8))) {
            keys.push_back(static_cast<xcb_keycode_t>(keycode));
        }
    }
    return keys;
}

void XConnection::beginOwnKeys() {
    ownKeys_.clear();
}

void XConnection::postOwnKey(bool press, xcb_keycode_t key) {
    xcb_void_cookie_t cookie =
        xcb_test_fake_input(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key,
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    ownKeys_.push_back({static_cast<std::uint16_t>(cookie.sequence), press, key});
}

void XConnection::expectOwnKeys(const std::vector<std::pair<bool, xcb_keycode_t>>& keys,
                                double seconds) {
    const double until = now() + seconds;
    expectedKeys_.clear();
    for (auto [press, key] : keys) {
        expectedKeys_.push_back({press, key, until});
    }
}

bool XConnection::takeOwnKey(std::uint16_t sequence, bool press, xcb_keycode_t key) {
    while (!expectedKeys_.empty() && expectedKeys_.front().until < now()) {
        expectedKeys_.pop_front();
    }
    if (!expectedKeys_.empty() && expectedKeys_.front().press == press &&
        expectedKeys_.front().key == key) {
        expectedKeys_.pop_front();
        return true;
    }
    // Our requests after the posting one may have been read before the key was processed;
    // a small window of later numbers still counts.
    constexpr std::uint16_t window = 32;
    for (auto it = ownKeys_.begin(); it != ownKeys_.end(); ++it) {
        auto after = static_cast<std::uint16_t>(sequence - it->sequence);
        if (it->press == press && it->key == key && after <= window) {
            ownKeys_.erase(it);
            return true;
        }
    }
    return false;
}

gboolean XConnection::prepare(GSource* source, gint* timeout) {
    auto* self = reinterpret_cast<XSource*>(source)->connection;
    *timeout = -1;
    if (self->broken_) {
        return !self->kept_.empty();
    }
    // XCB may have read events into its queue while it waited for a reply; the socket then
    // looks idle, so look into the queue before the loop sleeps.
    self->pullQueued();
    xcb_flush(self->connection_);
    return !self->kept_.empty();
}

gboolean XConnection::check(GSource* source) {
    auto* self = reinterpret_cast<XSource*>(source)->connection;
    if (!self->broken_ && self->fdTag_ &&
        g_source_query_unix_fd(source, self->fdTag_) & (G_IO_IN | G_IO_HUP | G_IO_ERR)) {
        self->readAvailable();
    }
    return !self->kept_.empty();
}

gboolean XConnection::dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<XSource*>(source)->connection->dispatchPending();
    return G_SOURCE_CONTINUE;
}

} // namespace pluvo::helper::x11
