#include "Server.hpp"

#include "loop/MainQueue.hpp"
#include "loop/Timers.hpp"
#include "pluvo/core/Paster.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/FrontClient.hpp"

#include <algorithm>
#include <cstring>

namespace pluvo::helper::x11 {

namespace {

bool isTextTarget(std::string_view name) {
    return std::find(std::begin(textTargets), std::end(textTargets), name) != std::end(textTargets);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

SelectionServer::SelectionServer(XConnection& x, AtomTable& atoms, const Owned& owned,
                                 const Forms& forms, bool canNameClients, xcb_atom_t selection)
    : x_(x), atoms_(atoms), owned_(owned), forms_(forms), canNameClients_(canNameClients),
      selection_(selection) {
    // Single writes stay well below the server's request limit; larger data goes in steps.
    std::size_t maxRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(x_.raw())) * 4;
    chunk_ = std::min<std::size_t>(1 << 20, maxRequest > 8192 ? maxRequest - 4096 : 4096) & ~3u;
}

SelectionServer::~SelectionServer() = default;

bool SelectionServer::forget(xcb_window_t window) {
    if (!requestors_.erase(window)) {
        return false;
    }
    dropTransfers(window);
    return true;
}

void SelectionServer::serve(const xcb_selection_request_event_t& request) {
    // Who asks is looked up at most once per request, however many pairs it has; and the bound
    // is looked at once per request too: the pairs of a MULTIPLE request are served together.
    requester_.reset();
    pastTheBound_ = atTheBound();
    // Clients older than ICCCM 2 name no property; the target stands in.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool served = false;
    if (owned_.owning && request.selection == selection_) {
        if (request.target == atoms_.known().multiple) {
            served =
                request.property != XCB_NONE && serveMultiple(request.requestor, request.property);
        } else {
            served = convertInto(request.requestor, property, request.target);
        }
    }
    // Every request is answered, a refusal with property None.
    char buffer[32] = {};
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(buffer);
    notify->response_type = XCB_SELECTION_NOTIFY;
    notify->time = request.time;
    notify->requestor = request.requestor;
    notify->selection = request.selection;
    notify->target = request.target;
    notify->property = served ? property : XCB_NONE;
    xcb_send_event(x_.raw(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
    xcb_flush(x_.raw());
}

std::vector<xcb_atom_t> SelectionServer::offeredTargets() {
    std::vector<xcb_atom_t> targets{atoms_.known().targets, atoms_.known().timestamp,
                                    atoms_.known().multiple};
    auto add = [&](xcb_atom_t atom) {
        if (atom != XCB_ATOM_NONE &&
            std::find(targets.begin(), targets.end(), atom) == targets.end()) {
            targets.push_back(atom);
        }
    };
    for (const auto& item : owned_.items) {
        for (const std::string& type : item->types()) {
            add(atoms_.atomFor(type));
            if (type == core::pasteboardTypeString) {
                for (const char* text : textTargets) {
                    add(atoms_.atomFor(text));
                }
            }
            if (type == core::skipMarks[2]) {
                add(atoms_.known().passwordHint);
            }
        }
    }
    return targets;
}

bool SelectionServer::convertInto(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    xcb_connection_t* c = x_.raw();
    if (target == atoms_.known().targets) {
        std::vector<xcb_atom_t> targets = offeredTargets();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            dataLength(targets.size()), targets.data());
        return true;
    }
    if (target == atoms_.known().timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                            &owned_.time);
        return true;
    }
    std::optional<Answer> answer = answerFor(target, requestor);
    if (!answer) {
        return false;
    }
    send(requestor, property, *answer);
    return true;
}

bool SelectionServer::serveMultiple(xcb_window_t requestor, xcb_atom_t property) {
    auto pairs = x_.property(requestor, property, XCB_ATOM_ANY);
    if (!pairs || pairs->format != 32 || pairs->bytes.size() % 8 != 0) {
        return false;
    }
    std::vector<xcb_atom_t> list(pairs->bytes.size() / 4);
    std::memcpy(list.data(), pairs->bytes.data(), pairs->bytes.size());
    bool refusedSome = false;
    // Pairs beyond the limit are refused.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        if (list[i + 1] == XCB_NONE) {
            continue;
        }
        if (i / 2 >= multiplePairLimit || list[i] == atoms_.known().multiple ||
            !convertInto(requestor, list[i + 1], list[i])) {
            list[i + 1] = XCB_NONE;
            refusedSome = true;
        }
    }
    if (refusedSome) {
        xcb_change_property(x_.raw(), XCB_PROP_MODE_REPLACE, requestor, property, pairs->type, 32,
                            dataLength(list.size()), list.data());
    }
    return true;
}

core::Requester SelectionServer::requesterOf(xcb_window_t requestor) {
    if (!canNameClients_) {
        return core::Requester::frontApp;
    }
    if (requester_) {
        return *requester_;
    }
    if (bridge_) {
        std::optional<ActiveWindow> active = activeWindow(x_);
        ReadSource source;
        source.fromCompositor = isWindowManagerClient(x_, requestor);
        if (active) {
            source.active = factsOf(*active, holdsInputFocus(x_, active->window));
            source.fromFront = isFrontClient(x_, requestor, active->window);
        }
        requester_ = bridge_->requester(source);
    } else {
        // A window that asked a moment ago is not looked up again: a flood of requests from
        // one window costs one look-up, not two round trips each.
        const double moment = now();
        auto known = recentRequesters_.find(requestor);
        if (known != recentRequesters_.end() && moment - known->second.at < requesterMemory) {
            requester_ = known->second.who;
            return *requester_;
        }
        const std::optional<xcb_window_t> front =
            xwayland_ ? activeApplicationWindowId(x_) : activeWindowId(x_);
        // Without a front application to compare with, every reader counts; a reader that
        // cannot be named (gone already) is not the front application.
        std::optional<bool> fromFront =
            front ? isFrontClient(x_, requestor, front) : std::optional<bool>();
        requester_ = !fromFront || *fromFront ? core::Requester::frontApp : core::Requester::other;
        if (recentRequesters_.size() >= 256) {
            std::erase_if(recentRequesters_, [&](const auto& entry) {
                return moment - entry.second.at >= requesterMemory;
            });
        }
        recentRequesters_[requestor] = {*requester_, moment};
    }
    return *requester_;
}

std::optional<SelectionServer::Answer> SelectionServer::answerFor(xcb_atom_t target,
                                                                  xcb_window_t requestor) {
    const std::string name = atoms_.nameOf(target);
    if (name.empty()) {
        return std::nullopt;
    }
    // Work on a copy: a provider may run code that changes the contents.
    core::PasteboardItems items = owned_.items;
    for (const auto& item : items) {
        std::vector<std::string> types = item->types();
        std::string type;
        Form form{target, 8};
        bool toLatin1 = false;
        if (contains(types, name)) {
            type = name;
            if (auto it = forms_.find(name); it != forms_.end()) {
                form = it->second;
            } else if (name == "TEXT") {
                form.type = atoms_.known().utf8String;
            }
        } else if (isTextTarget(name) && contains(types, core::pasteboardTypeString)) {
            type = core::pasteboardTypeString;
            if (name == "STRING") {
                toLatin1 = true;
            } else if (name == "TEXT") {
                form.type = atoms_.known().utf8String;
            }
        } else if (target == atoms_.known().passwordHint && contains(types, core::skipMarks[2])) {
            if (pastTheBound_) {
                return std::nullopt;
            }
            return Answer{target, 8, core::Bytes("secret")};
        } else {
            continue;
        }
        core::Requester who =
            item->isPromised(type) ? requesterOf(requestor) : core::Requester::other;
        if (pastTheBound_ && !(who == core::Requester::frontApp && canNameClients_)) {
            return std::nullopt; // past the answers under way at once: a refusal
        }
        std::optional<core::Bytes> data = item->dataForType(type, who);
        if (!data) {
            return std::nullopt;
        }
        if (toLatin1) {
            return Answer{XCB_ATOM_STRING, 8, core::Bytes(latin1(data->view()))};
        }
        std::size_t unit = form.format / 8;
        if (unit == 0 || data->size() % unit != 0) {
            form.format = 8;
        }
        return Answer{form.type, form.format, std::move(*data)};
    }
    return std::nullopt;
}

bool SelectionServer::atTheBound() const {
    const auto underWay = std::count_if(transfers_.begin(), transfers_.end(), [&](const auto& t) {
        return t.second.contents == owned_.time;
    });
    return static_cast<std::size_t>(underWay) >= transfersAtOnce;
}

bool SelectionServer::watchRequestor(xcb_window_t requestor) {
    xcb_connection_t* c = x_.raw();
    if (requestors_.contains(requestor)) {
        return true;
    }
    // The requestor's deletions of the property end each answer (and drive INCR steps): watch
    // them, adding to the events the helper may already want from that window, and watch for
    // its end.
    auto attributes =
        reply(xcb_get_window_attributes_reply, c, xcb_get_window_attributes(c, requestor));
    if (!attributes) {
        return false; // gone already; the notification that follows fails quietly
    }
    requestors_.emplace(requestor, Requestor{attributes->your_event_mask, 0});
    const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE |
                               XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
    return true;
}

void SelectionServer::send(xcb_window_t requestor, xcb_atom_t property, const Answer& answer) {
    if (!watchRequestor(requestor)) {
        return;
    }
    xcb_connection_t* c = x_.raw();
    Transfer transfer{requestor,   property, answer.type, answer.format, {}, 0, now(),
                      owned_.time, 0};
    if (answer.bytes.size() > chunk_) {
        // In steps, each written once the requestor has deleted the last.
        const auto size =
            static_cast<std::uint32_t>(std::min<std::size_t>(answer.bytes.size(), UINT32_MAX));
        transfer.write = xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property,
                                             atoms_.known().incr, 32, 1, &size)
                             .sequence;
        transfer.data = answer.bytes;
    } else {
        transfer.write = xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property,
                                             answer.type, answer.format,
                                             dataLength(answer.bytes.size() / (answer.format / 8)),
                                             answer.bytes.data())
                             .sequence;
    }
    auto [it, added] = transfers_.insert_or_assign(key(requestor, property), std::move(transfer));
    if (added) {
        ++requestors_.at(requestor).transfers;
    }
    if (!transferTimer_.active()) {
        transferTimer_ =
            SourceHandle::every(x_.context(), 1.0, [this] { return dropIdleTransfers(); });
    }
}

bool SelectionServer::progress(xcb_window_t window, xcb_atom_t property, std::uint8_t state) {
    auto it = transfers_.find(key(window, property));
    if (it == transfers_.end()) {
        return false;
    }
    if (state != XCB_PROPERTY_DELETE) {
        return true; // the helper's own write
    }
    Transfer& transfer = it->second;
    if (transfer.data.empty()) {
        // An answer written whole, taken.
        transfers_.erase(it);
        ended(window);
        return true;
    }
    const std::size_t unit = transfer.format / 8;
    const std::size_t size = std::min(chunk_, transfer.data.size() - transfer.offset);
    transfer.write = xcb_change_property(x_.raw(), XCB_PROP_MODE_REPLACE, window, property,
                                         transfer.type, transfer.format, dataLength(size / unit),
                                         transfer.data.data() + transfer.offset)
                         .sequence;
    xcb_flush(x_.raw());
    transfer.offset += size;
    transfer.lastActivity = now();
    if (size == 0) {
        // The empty part that ends the transfer has been written.
        transfers_.erase(it);
        ended(window);
    }
    return true;
}

bool SelectionServer::refused(const xcb_generic_error_t& error) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->second.write == error.full_sequence) {
            const xcb_window_t window = it->second.requestor;
            transfers_.erase(it);
            ended(window);
            return true;
        }
    }
    return false;
}

void SelectionServer::dropTransfers(xcb_window_t window) {
    std::erase_if(transfers_, [&](const auto& entry) { return entry.second.requestor == window; });
}

void SelectionServer::ended(xcb_window_t window) {
    auto it = requestors_.find(window);
    if (it == requestors_.end() || --it->second.transfers > 0) {
        return;
    }
    // The window's last transfer: its event mask goes back to what it was.
    const std::uint32_t mask = it->second.mask;
    requestors_.erase(it);
    xcb_change_window_attributes(x_.raw(), window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x_.raw());
}

bool SelectionServer::dropIdleTransfers() {
    const double moment = now();
    std::vector<xcb_window_t> idle;
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (moment - it->second.lastActivity > transferIdleLimit) {
            idle.push_back(it->second.requestor);
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
    for (xcb_window_t window : idle) {
        ended(window);
    }
    return !transfers_.empty();
}

} // namespace pluvo::helper::x11
