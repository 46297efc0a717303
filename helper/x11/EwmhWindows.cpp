#include "EwmhWindows.hpp"

#include <cstring>

namespace pluvo::helper::x11 {

namespace {

constexpr std::uint32_t classBytes = 4096;
constexpr std::uint32_t idBytes = 1024;
// What the helper selects on the active window: changes of its properties, and its end.
constexpr std::uint32_t watchedEvents =
    XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;

// Levels of the window tree walked to find where the input focus is: far more than toolkits
// and window managers nest.
constexpr int focusDepthLimit = 16;

// The requests that read what the helper wants to know about a window; sent together.
struct WindowRequests {
    XConnection::PropertyRequest pid, wmClass, applicationId, desktopFile, wmState;
    xcb_get_window_attributes_cookie_t attributes;
};

WindowRequests askWindow(XConnection& x, xcb_window_t window) {
    const xcb_atom_t utf8 = x.atom("UTF8_STRING");
    const xcb_atom_t wmState = x.atom("WM_STATE");
    return {x.askProperty(window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 4),
            x.askProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, classBytes),
            x.askProperty(window, x.atom("_GTK_APPLICATION_ID"), utf8, idBytes),
            x.askProperty(window, x.atom("_KDE_NET_WM_DESKTOP_FILE"), utf8, idBytes),
            x.askProperty(window, wmState, wmState, 8),
            xcb_get_window_attributes(x.raw(), window)};
}

ActiveWindow takeWindow(XConnection& x, xcb_window_t window, const WindowRequests& asked) {
    ActiveWindow result;
    result.window = window;
    if (auto attributes = reply(xcb_get_window_attributes_reply, x.raw(), asked.attributes)) {
        result.overrideRedirect = attributes->override_redirect != 0;
    }
    if (auto state = x.takeProperty(asked.wmState); state && state->format == 32) {
        result.managed = true;
    }
    if (auto pid = x.takeProperty(asked.pid); pid && pid->format == 32 && pid->bytes.size() >= 4) {
        std::uint32_t value;
        std::memcpy(&value, pid->bytes.data(), 4);
        if (value > 0 && value <= 0x7fffffff) {
            result.processId = static_cast<std::int32_t>(value);
        }
    }
    if (auto wmClass = x.takeProperty(asked.wmClass); wmClass && wmClass->format == 8) {
        const std::string& bytes = wmClass->bytes;
        std::size_t end = bytes.find('\0');
        std::string instance = bytes.substr(0, end);
        if (!instance.empty()) {
            result.instanceName = instance;
        }
        if (end != std::string::npos) {
            std::string rest = bytes.substr(end + 1);
            rest = rest.substr(0, rest.find('\0'));
            if (!rest.empty()) {
                result.className = rest;
            }
        }
    }
    for (auto [request, field] : {std::pair{&asked.applicationId, &result.applicationId},
                                  std::pair{&asked.desktopFile, &result.desktopFile}}) {
        if (auto text = x.takeProperty(*request);
            text && text->format == 8 && !text->bytes.empty()) {
            *field = text->bytes.substr(0, text->bytes.find('\0'));
        }
    }
    return result;
}

std::optional<xcb_window_t> windowIn(const std::optional<XConnection::Property>& active) {
    if (!active || active->format != 32 || active->bytes.size() < 4) {
        return std::nullopt;
    }
    xcb_window_t window;
    std::memcpy(&window, active->bytes.data(), 4);
    if (window == XCB_NONE) {
        return std::nullopt;
    }
    return window;
}

// The names of the atoms a reading uses; the atom of `_NET_ACTIVE_WINDOW` first.
constexpr std::initializer_list<const char*> atomNames = {
    "_NET_ACTIVE_WINDOW",       "_NET_WM_PID", "_GTK_APPLICATION_ID",
    "_KDE_NET_WM_DESKTOP_FILE", "UTF8_STRING", "WM_STATE"};

// Whether `inner` lies inside `outer`, found by walking up from `inner`.
bool inside(XConnection& x, xcb_window_t inner, xcb_window_t outer) {
    for (int level = 0; level < focusDepthLimit && inner != XCB_NONE && inner != x.root();
         ++level) {
        auto tree = reply(xcb_query_tree_reply, x.raw(), xcb_query_tree(x.raw(), inner));
        if (!tree) {
            return false;
        }
        inner = tree->parent;
        if (inner == outer) {
            return true;
        }
    }
    return false;
}

} // namespace

WindowFacts factsOf(const ActiveWindow& window, bool holdsFocus) {
    return {.overrideRedirect = window.overrideRedirect,
            .managed = window.managed,
            .named = window.processId || window.className || window.instanceName,
            .holdsFocus = holdsFocus};
}

bool holdsInputFocus(XConnection& x, xcb_window_t window) {
    auto focus = reply(xcb_get_input_focus_reply, x.raw(), xcb_get_input_focus(x.raw()));
    if (!focus || window == XCB_NONE) {
        return false;
    }
    const xcb_window_t focused = focus->focus;
    if (focused == window) {
        return true;
    }
    // No window, or the window under the pointer (PointerRoot): not this one in particular.
    if (focused == XCB_NONE || focused == XCB_INPUT_FOCUS_POINTER_ROOT || focused == x.root()) {
        return false;
    }
    // A toolkit's focus window inside it, else its frame.
    return inside(x, focused, window) || inside(x, window, focused);
}

std::optional<xcb_window_t> activeWindowId(XConnection& x) {
    return windowIn(x.property(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 4));
}

std::optional<ActiveWindow> activeWindow(XConnection& x) {
    x.prefetchAtoms(atomNames);
    auto window = activeWindowId(x);
    if (!window) {
        return std::nullopt;
    }
    return takeWindow(x, *window, askWindow(x, *window));
}

std::optional<xcb_window_t> activeApplicationWindowId(XConnection& x) {
    std::optional<ActiveWindow> active = activeWindow(x);
    if (!active || !isApplicationWindow(factsOf(*active, holdsInputFocus(x, active->window)))) {
        return std::nullopt;
    }
    return active->window;
}

// -- the watch --------------------------------------------------------------------------------

ActiveWindowWatch::ActiveWindowWatch(XConnection& x) : x_(x) {
    // Asked now, taken at the first question: by then the answers are here.
    x_.prefetchAtoms(atomNames);
    // Not consumed: whoever else watches these windows sees their events too.
    handler_ = x_.addHandler([this](const xcb_generic_event_t& event) {
        if (notes(event)) {
            take(event);
        }
        return false;
    });
}

ActiveWindowWatch::~ActiveWindowWatch() {
    x_.removeHandler(handler_);
}

bool ActiveWindowWatch::notes(const xcb_generic_event_t& event) const {
    if (!rootSelected_) {
        return false;
    }
    if (eventType(event) == XCB_DESTROY_NOTIFY) {
        const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        return destroyed.window == watched_ && watched_ != XCB_NONE;
    }
    if (eventType(event) != XCB_PROPERTY_NOTIFY) {
        return false;
    }
    const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    if (notify.window == x_.root()) {
        return notify.atom == activeAtom_;
    }
    return notify.window == watched_ && watched_ != XCB_NONE;
}

void ActiveWindowWatch::take(const xcb_generic_event_t& event) {
    if (eventType(event) == XCB_DESTROY_NOTIFY) {
        // X hands the ids of a client that has gone to the next one: a new window may soon
        // have this id, and `_NET_ACTIVE_WINDOW` may name it before the window manager has
        // set it again. Its properties are read anew, and its changes selected anew.
        watched_ = XCB_NONE;
        propertiesStale_ = true;
        return;
    }
    const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    if (notify.window == x_.root()) {
        idStale_ = true;
        propertiesStale_ = true;
    } else {
        // Any property of the window: the few read from it change seldom, and reading them
        // again costs one round trip.
        propertiesStale_ = true;
    }
}

std::optional<ActiveWindow> ActiveWindowWatch::window() {
    if (!x_.usable()) {
        return std::nullopt;
    }
    // What the server has told by now counts, even when the main loop has not handled it yet.
    x_.anyArrived([this](const xcb_generic_event_t& event) {
        if (notes(event)) {
            take(event);
        }
        return false;
    });
    refresh();
    return kept_;
}

std::optional<xcb_window_t> ActiveWindowWatch::windowId() {
    auto active = window();
    if (!active) {
        return std::nullopt;
    }
    return active->window;
}

void ActiveWindowWatch::refresh() {
    if (!rootSelected_) {
        x_.prefetchAtoms(atomNames);
        activeAtom_ = x_.atom("_NET_ACTIVE_WINDOW");
        if (activeAtom_ == XCB_ATOM_NONE) {
            kept_.reset();
            return;
        }
        // Selected before the first reading, so that no change goes unnoticed. The helper's
        // connection selects no other core events on the root window.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x_.raw(), x_.root(), XCB_CW_EVENT_MASK, &mask);
        rootSelected_ = true;
        idStale_ = true;
    }
    bool activeChanged = false;
    if (idStale_) {
        idStale_ = false;
        activeChanged = true;
        id_ = windowIn(x_.property(x_.root(), activeAtom_, XCB_ATOM_WINDOW, 4)).value_or(XCB_NONE);
    }
    if (!propertiesStale_) {
        return;
    }
    propertiesStale_ = false;
    // One round trip: the masks and the properties are asked for together.
    Masks masks = watch(id_, activeChanged);
    if (id_ == XCB_NONE) {
        kept_.reset();
    } else {
        WindowRequests asked = askWindow(x_, id_);
        kept_ = takeWindow(x_, id_, asked);
    }
    settle(masks);
    if (!x_.usable()) {
        kept_.reset();
        propertiesStale_ = true;
    }
}

// Selects the property changes and the end of `window` and lets go of the window watched
// before. The event mask of a window is one per connection, and the clipboard may add to it on
// a window that reads from it: events selected by others stay (`settle` puts them back), and
// the old window is only let go when nothing but the watch's own events was selected. The selection
// is made before the properties are read, so that no change goes unnoticed. `again` selects them
// anew on the window watched already: its id may name a new window by now.
ActiveWindowWatch::Masks ActiveWindowWatch::watch(xcb_window_t window, bool again) {
    Masks masks;
    if (window == watched_ && !again) {
        return masks;
    }
    xcb_connection_t* c = x_.raw();
    const std::uint32_t ours = watchedEvents;
    if (watched_ != XCB_NONE && watched_ != window) {
        masks.old = watched_;
        masks.oldMask = xcb_get_window_attributes(c, watched_);
    }
    if (window != XCB_NONE) {
        masks.now = window;
        masks.nowMask = xcb_get_window_attributes(c, window);
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &ours);
    }
    watched_ = window;
    return masks;
}

void ActiveWindowWatch::settle(const Masks& masks) {
    xcb_connection_t* c = x_.raw();
    const std::uint32_t ours = watchedEvents;
    if (masks.nowMask) {
        auto attributes = reply(xcb_get_window_attributes_reply, c, *masks.nowMask);
        if (attributes && (attributes->your_event_mask | ours) != ours) {
            const std::uint32_t both = attributes->your_event_mask | ours;
            xcb_change_window_attributes(c, masks.now, XCB_CW_EVENT_MASK, &both);
        }
    }
    if (masks.oldMask) {
        auto attributes = reply(xcb_get_window_attributes_reply, c, *masks.oldMask);
        if (attributes && attributes->your_event_mask == ours) {
            const std::uint32_t none = 0;
            xcb_change_window_attributes(c, masks.old, XCB_CW_EVENT_MASK, &none);
        }
    }
}

std::optional<core::FrontWindow> EwmhWindows::frontWindow() {
    if (!x_.usable()) {
        return std::nullopt;
    }
    std::optional<ActiveWindow> active = watch_.window();
    if (!active || (applicationsOnly_ &&
                    !isApplicationWindow(factsOf(*active, holdsInputFocus(x_, active->window))))) {
        return std::nullopt;
    }
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::x11;
    front.processId = active->processId;
    front.desktopId = active->desktopFile;
    front.appId = active->applicationId;
    front.className = active->className;
    front.instanceName = active->instanceName;
    return front;
}

} // namespace pluvo::helper::x11
