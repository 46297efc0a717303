#include "X11Pasteboard.hpp"

#include "loop/Timers.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/FrontClient.hpp"

#include <xcb/xfixes.h>

namespace pluvo::helper::x11 {

namespace {

template <class Event> const Event& as(const xcb_generic_event_t& event) {
    return reinterpret_cast<const Event&>(event);
}

} // namespace

X11Pasteboard::X11Pasteboard(XConnection* x, Selection which) : x_(x), which_(which) {
    if (!usable()) {
        return;
    }
    xcb_connection_t* c = x_->raw();
    atoms_.emplace(*x_);
    selection_ = which_ == Selection::primary ? atoms_->known().primary : atoms_->known().clipboard;
    reader_.emplace(*x_, *atoms_, forms_, selection_);
    canNameClients_ = canNameClients(*x_);
    server_.emplace(*x_, *atoms_, owned_, forms_, canNameClients_, selection_);

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        auto version =
            reply(xcb_xfixes_query_version_reply, c,
                  xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION));
        if (version && version->major_version >= 1) {
            xfixesEvent_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
            xcb_xfixes_select_selection_input(
                c, x_->window(), selection_,
                XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
    }
    if (auto owner =
            reply(xcb_get_selection_owner_reply, c, xcb_get_selection_owner(c, selection_))) {
        lastOwner_ = owner->owner;
    }
    handler_ = x_->addHandler([this](const xcb_generic_event_t& e) { return handle(e); });
    xcb_flush(c);
}

X11Pasteboard::~X11Pasteboard() {
    if (handler_) {
        x_->removeHandler(handler_);
    }
}

bool X11Pasteboard::usable() const {
    return x_ && x_->usable();
}

// -- ownership and the change count ---------------------------------------------------------

void X11Pasteboard::own() {
    xcb_timestamp_t time = x_->serverTime();
    xcb_set_selection_owner(x_->raw(), x_->window(), selection_, time);
    xcb_flush(x_->raw());
    owned_.time = time;
    owned_.owning = true;
    lastOwner_ = x_->window();
    if (bridge_) {
        bridge_->contentsChanged();
    }
}

bool X11Pasteboard::stillOwner() {
    if (!usable() || !owned_.owning) {
        return false;
    }
    auto answer = reply(xcb_get_selection_owner_reply, x_->raw(),
                        xcb_get_selection_owner(x_->raw(), selection_));
    if (!answer) {
        return false;
    }
    if (answer->owner != x_->window()) {
        lose();
        ++changeCount_;
        lastOwner_ = answer->owner;
        return false;
    }
    return true;
}

void X11Pasteboard::lose() {
    owned_.owning = false;
    owned_.items.clear();
}

bool X11Pasteboard::beforeOwnership(xcb_timestamp_t when) const {
    if (owned_.time == XCB_CURRENT_TIME || when == XCB_CURRENT_TIME) {
        return false;
    }
    // Server time wraps around; compare by difference.
    return static_cast<std::int32_t>(when - owned_.time) < 0;
}

void X11Pasteboard::noteOwner(xcb_window_t owner, xcb_timestamp_t when) {
    if (owner == x_->window()) {
        return; // counted when it was taken
    }
    if (owned_.owning && beforeOwnership(when)) {
        return; // news of a change that the helper's own has already replaced
    }
    ++changeCount_;
    lastOwner_ = owner;
    lose();
}

void X11Pasteboard::noteClear(xcb_timestamp_t when) {
    if (owned_.owning && !beforeOwnership(when)) {
        lose();
        ++changeCount_;
    }
}

void X11Pasteboard::sync() {
    if (!usable()) {
        if (owned_.owning) {
            lose();
            ++changeCount_;
        }
        return;
    }
    auto answer = reply(xcb_get_selection_owner_reply, x_->raw(),
                        xcb_get_selection_owner(x_->raw(), selection_));
    // Whatever the server sent before that answer has arrived now: take the news about the
    // selection out of the queue, leaving other events in their order.
    auto aboutClipboard = [this](const xcb_generic_event_t& e) {
        std::uint8_t type = eventType(e);
        if (xfixesEvent_ && type == *xfixesEvent_) {
            return as<xcb_xfixes_selection_notify_event_t>(e).selection == selection_;
        }
        return type == XCB_SELECTION_CLEAR &&
               as<xcb_selection_clear_event_t>(e).selection == selection_;
    };
    while (EventPtr event = x_->waitFor(aboutClipboard, 0)) {
        handle(*event);
    }
    if (!answer) {
        return;
    }
    if (owned_.owning && answer->owner != x_->window()) {
        lose();
        ++changeCount_;
    } else if (!owned_.owning && answer->owner != lastOwner_) {
        ++changeCount_;
    }
    lastOwner_ = answer->owner;
}

std::int64_t X11Pasteboard::clearContents() {
    ++changeCount_;
    lose();
    if (usable()) {
        own();
    }
    return changeCount_;
}

std::int64_t X11Pasteboard::prepareForNewContents(core::PasteboardContentsOptions) {
    // The selection belongs to one display; "this host only" has nothing to add.
    return clearContents();
}

bool X11Pasteboard::setString(const std::string& string, const std::string& type) {
    if (!owned_.owning || !usable()) {
        return false;
    }
    if (owned_.items.empty()) {
        owned_.items.push_back(std::make_shared<core::PasteboardItem>());
    }
    owned_.items.front()->setString(string, type);
    ownedQuietly_ = now();
    return stillOwner();
}

bool X11Pasteboard::writeObjects(const core::PasteboardItems& items) {
    if (!owned_.owning || !usable()) {
        return false;
    }
    bool promised = false;
    for (const auto& item : items) {
        if (item) {
            owned_.items.push_back(item);
            for (const std::string& type : item->types()) {
                promised = promised || item->isPromised(type);
            }
        }
    }
    if (!stillOwner()) {
        return false;
    }
    if (bridge_ && promised) {
        awaitCompositorRead();
    }
    if (promised) {
        ownedQuietly_.reset();
        if (which_ == Selection::clipboard && canNameClients_) {
            awaitFrontNotice();
        }
    } else {
        ownedQuietly_ = now();
    }
    return true;
}

void X11Pasteboard::readThroughCompositor() {
    bridge_.emplace();
    if (server_) {
        server_->readThroughCompositor(&*bridge_);
    }
}

void X11Pasteboard::onXwayland() {
    xwayland_ = true;
    if (server_) {
        server_->onXwayland();
    }
}

void X11Pasteboard::awaitCompositorRead() {
    // Serves the requests that come meanwhile (the compositor asks for the targets first),
    // until its read of the data has been served or the wait is over.
    if (!bridge_->compositorHasRead()) {
        serveRequestsUntil(
            now() + compositorReadLimit, std::nullopt,
            [this](const xcb_selection_request_event_t&) { return bridge_->compositorHasRead(); });
    }
    bridge_->stopWaiting();
}

void X11Pasteboard::serveRequestsUntil(
    double deadline, std::optional<xcb_atom_t> selection,
    const std::function<bool(const xcb_selection_request_event_t&)>& enough) {
    const xcb_window_t window = x_->window();
    auto request = [window, selection](const xcb_generic_event_t& e) {
        if (eventType(e) != XCB_SELECTION_REQUEST) {
            return false;
        }
        auto& asked = reinterpret_cast<const xcb_selection_request_event_t&>(e);
        return asked.owner == window && (!selection || asked.selection == *selection);
    };
    while (usable()) {
        const double left = deadline - now();
        if (left <= 0) {
            return;
        }
        EventPtr event = x_->waitFor(request, left);
        if (!event) {
            return;
        }
        const auto asked = as<xcb_selection_request_event_t>(*event);
        handle(*event);
        if (enough(asked)) {
            return;
        }
    }
}

void X11Pasteboard::awaitFrontNotice() {
    const std::optional<xcb_window_t> front =
        xwayland_ ? activeApplicationWindowId(*x_) : activeWindowId(*x_);
    if (!front) {
        return;
    }
    const XClient client = clientOf(*x_, *front);
    if (!client.base && !client.pid) {
        return;
    }
    // Only a client that is not known yet needs the look at its resources.
    std::optional<bool> watches;
    if (!notices_.asks(client)) {
        watches = watchesSelectionOwners(*x_, client);
    }
    const double wait = notices_.waitFor(client, watches);
    if (wait <= 0) {
        if (!notices_.asks(client)) {
            notices_.learn(client, false);
        }
        return;
    }
    // Serves every request that comes meanwhile, until one of the front application's.
    bool asked = false;
    serveRequestsUntil(now() + wait, selection_, [&](const xcb_selection_request_event_t& request) {
        asked = sameApplication(clientOf(*x_, request.requestor), client).value_or(false);
        return asked;
    });
    notices_.learn(client, asked);
}

void X11Pasteboard::noteTargetsRequest(const xcb_selection_request_event_t& request) {
    if (which_ != Selection::clipboard || !canNameClients_ || !ownedQuietly_ ||
        now() - *ownedQuietly_ > ownerNoticeWindow || request.target != atoms_->known().targets) {
        return;
    }
    const XClient client = clientOf(*x_, request.requestor);
    if ((client.base || client.pid) && notices_.asks(client) != true) {
        notices_.learn(client, true);
    }
}

std::int64_t X11Pasteboard::changeCount() {
    sync();
    return changeCount_;
}

std::optional<core::PasteboardItems> X11Pasteboard::pasteboardItems() {
    sync();
    if (!usable()) {
        return core::PasteboardItems{};
    }
    if (owned_.owning || lastOwner_ == x_->window()) {
        // The helper's own contents: read in place, never through the server (which would
        // wait for an answer only the helper itself could give).
        return owned_.items;
    }
    if (lastOwner_ == XCB_NONE) {
        return core::PasteboardItems{};
    }
    return core::PasteboardItems{reader_->item()};
}

// -- the selection's events ----------------------------------------------------------------

bool X11Pasteboard::handle(const xcb_generic_event_t& event) {
    const xcb_window_t window = x_->window();
    const std::uint8_t type = eventType(event);
    switch (type) {
    case XCB_SELECTION_REQUEST: {
        auto& request = as<xcb_selection_request_event_t>(event);
        if (request.owner != window || request.selection != selection_) {
            return false;
        }
        noteTargetsRequest(request);
        server_->serve(request);
        return true;
    }
    case XCB_SELECTION_CLEAR: {
        auto& clear = as<xcb_selection_clear_event_t>(event);
        if (clear.owner != window || clear.selection != selection_) {
            return false;
        }
        noteClear(clear.time);
        return true;
    }
    case XCB_SELECTION_NOTIFY: {
        // A late answer to a conversion that was given up.
        auto& notify = as<xcb_selection_notify_event_t>(event);
        return notify.requestor == window &&
               (notify.selection == selection_ ||
                (which_ == Selection::clipboard &&
                 notify.selection == atoms_->known().clipboardManager));
    }
    case XCB_PROPERTY_NOTIFY: {
        auto& notify = as<xcb_property_notify_event_t>(event);
        if (notify.window == window) {
            return reader_->isReadProperty(notify.atom);
        }
        return server_->progress(notify.window, notify.atom, notify.state);
    }
    case XCB_DESTROY_NOTIFY: {
        // A requestor may read both selections: every selection hears that it has gone.
        auto& destroyed = as<xcb_destroy_notify_event_t>(event);
        server_->forget(destroyed.window);
        return false;
    }
    case 0: {
        // An error. A requestor that went away mid-transfer shows here as BadWindow.
        auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
        if (error.error_code == XCB_WINDOW) {
            server_->forget(error.resource_id);
        }
        // A write of an answer the server refused (a property that names no atom, a
        // requestor gone, data it has no room for): the answer ends.
        server_->refused(error);
        return false;
    }
    default:
        if (xfixesEvent_ && type == *xfixesEvent_) {
            auto& notify = as<xcb_xfixes_selection_notify_event_t>(event);
            if (notify.selection != selection_) {
                return false;
            }
            noteOwner(notify.owner, notify.selection_timestamp);
            return true;
        }
        return false;
    }
}

// -- the hand-over at the end -------------------------------------------------------------------

bool X11Pasteboard::handOver(double limit) {
    if (!usable() || which_ != Selection::clipboard) {
        return false;
    }
    sync();
    if (!owned_.owning || owned_.items.empty()) {
        return false;
    }
    const SelectionAtoms& a = atoms_->known();
    // The targets worth saving: all but those that describe the selection.
    std::vector<xcb_atom_t> targets = server_->offeredTargets();
    std::erase_if(targets, [&](xcb_atom_t t) {
        return t == a.targets || t == a.timestamp || t == a.multiple;
    });
    SelectionEvents events{
        .wanted =
            [this](const xcb_generic_event_t& e) {
                switch (eventType(e)) {
                case XCB_SELECTION_REQUEST:
                case XCB_SELECTION_CLEAR:
                case XCB_PROPERTY_NOTIFY:
                case XCB_DESTROY_NOTIFY:
                case 0:
                    return true;
                default:
                    return xfixesEvent_ && eventType(e) == *xfixesEvent_;
                }
            },
        .handle = [this](const xcb_generic_event_t& e) { handle(e); },
    };
    return handOverToManager(*x_, a, targets, limit, events);
}

} // namespace pluvo::helper::x11
