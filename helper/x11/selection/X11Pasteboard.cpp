#include "X11Pasteboard.hpp"

#include "loop/Timers.hpp"
#include "pluvo/core/Paster.hpp"
#include "x11/EwmhWindows.hpp"
#include "x11/FrontClient.hpp"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <xcb/xfixes.h>

namespace pluvo::helper::x11 {

namespace {

constexpr std::size_t readPropertyCount = 8;
constexpr std::uint32_t wholeProperty = 0x1fffffff; // in 32-bit units: more than any property

template <class Event> const Event& as(const xcb_generic_event_t& event) {
    return reinterpret_cast<const Event&>(event);
}

bool isTextTarget(std::string_view name) {
    return std::find(std::begin(textTargets), std::end(textTargets), name) != std::end(textTargets);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Memory for data of unknown size, read in parts: it grows without copying what it holds
// (anonymous memory moved with mremap), on huge pages where the system allows, so that tens
// of megabytes cost few page faults.
class GrowingBuffer {
public:
    GrowingBuffer() = default;
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    ~GrowingBuffer() {
        if (data_) {
            munmap(data_, capacity_);
        }
    }

    bool append(const void* bytes, std::size_t count) {
        if (count == 0) {
            return true;
        }
        if (size_ + count > capacity_ && !reserve(size_ + count)) {
            return false;
        }
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
        return true;
    }

    bool reserve(std::size_t wanted) {
        if (wanted <= capacity_) {
            return true;
        }
        std::size_t capacity = roundUp(std::max(wanted, capacity_ * 2));
        void* moved = data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                            : mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (moved == MAP_FAILED) {
            return false;
        }
        madvise(moved, capacity, MADV_HUGEPAGE);
        data_ = static_cast<char*>(moved);
        capacity_ = capacity;
        return true;
    }

    // The bytes, handed over: the buffer is empty afterwards.
    core::Bytes take() {
        if (size_ == 0) {
            return core::Bytes();
        }
        // Give back what was reserved beyond the end.
        std::size_t kept = roundUp(size_);
        if (kept < capacity_ && munmap(data_ + kept, capacity_ - kept) == 0) {
            capacity_ = kept;
        }
        std::shared_ptr<const void> owner(data_, [capacity = capacity_](const void* p) {
            munmap(const_cast<void*>(p), capacity);
        });
        core::Bytes bytes(std::move(owner), std::string_view(data_, size_));
        data_ = nullptr;
        size_ = capacity_ = 0;
        return bytes;
    }

private:
    static constexpr std::size_t step = 2 << 20; // a huge page
    static std::size_t roundUp(std::size_t n) { return (n + step - 1) / step * step; }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace

std::string latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.push_back('?');
            ++p;
            continue;
        }
        out.push_back(c <= 0xff ? static_cast<char>(c) : '?');
        p = g_utf8_next_char(p);
    }
    return out;
}

// One reading of another owner's contents: a time stamp for its conversions, the time left,
// and whether the owner has already failed to answer.
struct X11Pasteboard::Reading {
    xcb_timestamp_t time;
    double deadline;
    bool gaveUp = false;
};

// The item another client owns. Its types and data are converted on demand.
class X11Pasteboard::ForeignItem final : public core::PasteboardItem {
public:
    ForeignItem(X11Pasteboard& board, std::shared_ptr<Reading> reading)
        : board_(board), reading_(std::move(reading)) {}

    std::vector<std::string> types() override {
        if (!types_) {
            types_ = board_.readTargets(*reading_);
        }
        return *types_;
    }

    std::optional<core::Bytes> dataForType(const std::string& type, core::Requester) override {
        return board_.readData(*reading_, type);
    }

private:
    X11Pasteboard& board_;
    std::shared_ptr<Reading> reading_;
    std::optional<std::vector<std::string>> types_;
};

X11Pasteboard::X11Pasteboard(XConnection* x) : x_(x) {
    if (!usable()) {
        return;
    }
    xcb_connection_t* c = x_->raw();
    const std::pair<const char*, xcb_atom_t Atoms::*> wanted[] = {
        {"CLIPBOARD", &Atoms::clipboard},
        {"TARGETS", &Atoms::targets},
        {"TIMESTAMP", &Atoms::timestamp},
        {"MULTIPLE", &Atoms::multiple},
        {"SAVE_TARGETS", &Atoms::saveTargets},
        {"DELETE", &Atoms::deleteTarget},
        {"INSERT_SELECTION", &Atoms::insertSelection},
        {"INSERT_PROPERTY", &Atoms::insertProperty},
        {"INCR", &Atoms::incr},
        {"UTF8_STRING", &Atoms::utf8String},
        {"CLIPBOARD_MANAGER", &Atoms::clipboardManager},
        {passwordManagerHint, &Atoms::passwordHint},
        {"_PLUVO_HELPER_SAVE", &Atoms::saveProperty},
    };
    // Asked all at once, with the text targets: one wait for all the answers.
    std::vector<std::string> names(std::begin(textTargets), std::end(textTargets));
    for (const auto& [name, member] : wanted) {
        names.emplace_back(name);
    }
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const std::string& name : names) {
        cookies.push_back(xcb_intern_atom(c, 0, name.size(), name.data()));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (auto answer = reply(xcb_intern_atom_reply, c, cookies[i])) {
            atomsByName_.emplace(names[i], answer->atom);
            names_.emplace(answer->atom, names[i]);
        }
    }
    for (const auto& [name, member] : wanted) {
        auto it = atomsByName_.find(name);
        atoms_.*member = it == atomsByName_.end() ? xcb_atom_t(XCB_ATOM_NONE) : it->second;
    }

    // Single writes stay well below the server's request limit; larger data goes in steps.
    std::size_t maxRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
    chunk_ = std::min<std::size_t>(1 << 20, maxRequest > 8192 ? maxRequest - 4096 : 4096) & ~3u;

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        auto version =
            reply(xcb_xfixes_query_version_reply, c,
                  xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION));
        if (version && version->major_version >= 1) {
            xfixesEvent_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
            xcb_xfixes_select_selection_input(
                c, x_->window(), atoms_.clipboard,
                XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
    }
    canNameClients_ = canNameClients(*x_);
    if (auto owner =
            reply(xcb_get_selection_owner_reply, c, xcb_get_selection_owner(c, atoms_.clipboard))) {
        lastOwner_ = owner->owner;
    }
    handler_ = x_->addHandler([this](const xcb_generic_event_t& e) { return handle(e); });
    xcb_flush(c);
}

X11Pasteboard::~X11Pasteboard() {
    if (transferTimer_) {
        g_source_remove(transferTimer_);
    }
    if (handler_) {
        x_->removeHandler(handler_);
    }
}

bool X11Pasteboard::usable() const {
    return x_ && x_->usable();
}

xcb_atom_t X11Pasteboard::atomFor(const std::string& name) {
    if (auto it = atomsByName_.find(name); it != atomsByName_.end()) {
        return it->second;
    }
    xcb_atom_t atom = x_->atom(name);
    if (atom != XCB_ATOM_NONE) {
        atomsByName_.emplace(name, atom);
        names_.emplace(atom, name);
    }
    return atom;
}

void X11Pasteboard::nameAll(const std::vector<xcb_atom_t>& atoms) {
    std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
    for (xcb_atom_t atom : atoms) {
        if (atom != XCB_ATOM_NONE && !names_.contains(atom)) {
            asked.emplace_back(atom, xcb_get_atom_name(x_->raw(), atom));
        }
    }
    for (auto& [atom, cookie] : asked) {
        auto answer = reply(xcb_get_atom_name_reply, x_->raw(), cookie);
        if (!answer || names_.contains(atom)) {
            continue;
        }
        std::string name(xcb_get_atom_name_name(answer.get()),
                         static_cast<std::size_t>(xcb_get_atom_name_name_length(answer.get())));
        atomsByName_.emplace(name, atom);
        names_.emplace(atom, std::move(name));
    }
}

std::string X11Pasteboard::nameOf(xcb_atom_t atom) {
    nameAll({atom});
    auto it = names_.find(atom);
    return it == names_.end() ? std::string() : it->second;
}

// -- ownership and the change count ---------------------------------------------------------

void X11Pasteboard::own() {
    xcb_timestamp_t time = x_->serverTime();
    xcb_set_selection_owner(x_->raw(), x_->window(), atoms_.clipboard, time);
    xcb_flush(x_->raw());
    ownTime_ = time;
    owning_ = true;
    lastOwner_ = x_->window();
    if (bridge_) {
        bridge_->contentsChanged();
    }
}

bool X11Pasteboard::stillOwner() {
    if (!usable() || !owning_) {
        return false;
    }
    auto answer = reply(xcb_get_selection_owner_reply, x_->raw(),
                        xcb_get_selection_owner(x_->raw(), atoms_.clipboard));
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
    owning_ = false;
    items_.clear();
}

bool X11Pasteboard::beforeOwnership(xcb_timestamp_t when) const {
    if (ownTime_ == XCB_CURRENT_TIME || when == XCB_CURRENT_TIME) {
        return false;
    }
    // Server time wraps around; compare by difference.
    return static_cast<std::int32_t>(when - ownTime_) < 0;
}

void X11Pasteboard::noteOwner(xcb_window_t owner, xcb_timestamp_t when) {
    if (owner == x_->window()) {
        return; // counted when it was taken
    }
    if (owning_ && beforeOwnership(when)) {
        return; // news of a change that the helper's own has already replaced
    }
    ++changeCount_;
    lastOwner_ = owner;
    lose();
}

void X11Pasteboard::noteClear(xcb_timestamp_t when) {
    if (owning_ && !beforeOwnership(when)) {
        lose();
        ++changeCount_;
    }
}

void X11Pasteboard::sync() {
    if (!usable()) {
        if (owning_) {
            lose();
            ++changeCount_;
        }
        return;
    }
    auto answer = reply(xcb_get_selection_owner_reply, x_->raw(),
                        xcb_get_selection_owner(x_->raw(), atoms_.clipboard));
    // Whatever the server sent before that answer has arrived now: take the news about
    // CLIPBOARD out of the queue, leaving other events in their order.
    auto aboutClipboard = [this](const xcb_generic_event_t& e) {
        std::uint8_t type = eventType(e);
        if (xfixesEvent_ && type == *xfixesEvent_) {
            return as<xcb_xfixes_selection_notify_event_t>(e).selection == atoms_.clipboard;
        }
        return type == XCB_SELECTION_CLEAR &&
               as<xcb_selection_clear_event_t>(e).selection == atoms_.clipboard;
    };
    while (EventPtr event = x_->waitFor(aboutClipboard, 0)) {
        handle(*event);
    }
    if (!answer) {
        return;
    }
    if (owning_ && answer->owner != x_->window()) {
        lose();
        ++changeCount_;
    } else if (!owning_ && answer->owner != lastOwner_) {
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
    if (!owning_ || !usable()) {
        return false;
    }
    if (items_.empty()) {
        items_.push_back(std::make_shared<core::PasteboardItem>());
    }
    items_.front()->setString(string, type);
    return stillOwner();
}

bool X11Pasteboard::writeObjects(const core::PasteboardItems& items) {
    if (!owning_ || !usable()) {
        return false;
    }
    bool promised = false;
    for (const auto& item : items) {
        if (item) {
            items_.push_back(item);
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
    return true;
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
    if (owning_ || lastOwner_ == x_->window()) {
        // The helper's own contents: read in place, never through the server (which would
        // wait for an answer only the helper itself could give).
        return items_;
    }
    if (lastOwner_ == XCB_NONE) {
        return core::PasteboardItems{};
    }
    auto reading =
        std::make_shared<Reading>(Reading{x_->serverTime(), now() + readingLimit, false});
    return core::PasteboardItems{std::make_shared<ForeignItem>(*this, std::move(reading))};
}

// -- reading another owner --------------------------------------------------------------------

std::optional<X11Pasteboard::Converted> X11Pasteboard::convert(Reading& reading,
                                                               xcb_atom_t target) {
    if (reading.gaveUp || !usable() || target == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    xcb_connection_t* c = x_->raw();
    const xcb_window_t window = x_->window();
    // A property of its own for each conversion in turn, so that a late answer to an earlier
    // one cannot mix into this one.
    if (readProperties_.empty()) {
        for (std::size_t i = 0; i < readPropertyCount; ++i) {
            readProperties_.push_back(atomFor("_PLUVO_HELPER_CLIP_" + std::to_string(i)));
        }
    }
    const xcb_atom_t property = readProperties_[nextProperty_++ % readPropertyCount];
    xcb_convert_selection(c, window, atoms_.clipboard, target, property, reading.time);

    auto timeLeft = [&] {
        double left = std::min(answerLimit, reading.deadline - now());
        if (left <= 0) {
            reading.gaveUp = true;
        }
        return left;
    };
    auto onProperty = [&](const xcb_generic_event_t& e) {
        if (eventType(e) != XCB_PROPERTY_NOTIFY) {
            return false;
        }
        auto& notify = as<xcb_property_notify_event_t>(e);
        return notify.window == window && notify.atom == property;
    };

    // The answer. Changes of the property before it are the owner's writes for it (or stale).
    xcb_atom_t answered = XCB_NONE;
    for (;;) {
        double left = timeLeft();
        if (left <= 0) {
            return std::nullopt;
        }
        EventPtr event = x_->waitFor(
            [&](const xcb_generic_event_t& e) {
                if (onProperty(e)) {
                    return true;
                }
                if (eventType(e) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                auto& notify = as<xcb_selection_notify_event_t>(e);
                return notify.requestor == window && notify.selection == atoms_.clipboard &&
                       notify.target == target &&
                       (notify.property == property || notify.property == XCB_NONE);
            },
            left);
        if (!event) {
            reading.gaveUp = true;
            return std::nullopt;
        }
        if (eventType(*event) == XCB_SELECTION_NOTIFY) {
            answered = as<xcb_selection_notify_event_t>(*event).property;
            break;
        }
    }
    if (answered == XCB_NONE) {
        return std::nullopt; // refused
    }

    auto take = [&]() {
        return reply(
            xcb_get_property_reply, c,
            xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, wholeProperty));
    };
    auto first = take();
    if (!first || first->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    if (first->type != atoms_.incr) {
        // The answer itself holds the bytes.
        Converted result{first->type, first->format, {}};
        std::string_view value(
            static_cast<const char*>(xcb_get_property_value(first.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(first.get())));
        std::shared_ptr<const void> owner(first.release(),
                                          [](const void* p) { std::free(const_cast<void*>(p)); });
        result.bytes = core::Bytes(std::move(owner), value);
        return result;
    }

    // INCR: the deletion above asked for the first part; each part comes as a new value of the
    // property, which is deleted in turn; an empty part ends it.
    GrowingBuffer buffer;
    if (xcb_get_property_value_length(first.get()) >= 4) {
        std::uint32_t size; // a lower bound, when the owner gives one
        std::memcpy(&size, xcb_get_property_value(first.get()), 4);
        buffer.reserve(std::min<std::size_t>(size, std::size_t(1) << 30));
    }
    first.reset();
    std::optional<Converted> result;
    for (;;) {
        double left = timeLeft();
        if (left <= 0) {
            return std::nullopt;
        }
        EventPtr event = x_->waitFor(onProperty, left);
        if (!event) {
            reading.gaveUp = true;
            return std::nullopt;
        }
        if (as<xcb_property_notify_event_t>(*event).state != XCB_PROPERTY_NEW_VALUE) {
            continue;
        }
        auto part = take();
        if (!part) {
            return std::nullopt;
        }
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(part.get()));
        if (length == 0) {
            if (!result) {
                if (part->type == XCB_ATOM_NONE) {
                    return std::nullopt;
                }
                result = Converted{part->type, part->format, {}};
            }
            result->bytes = buffer.take();
            return result;
        }
        if (!result) {
            result = Converted{part->type, part->format, {}};
        }
        if (!buffer.append(xcb_get_property_value(part.get()), length)) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> X11Pasteboard::readTargets(Reading& reading) {
    std::vector<std::string> types;
    auto answer = convert(reading, atoms_.targets);
    if (!answer || answer->format != 32) {
        return types;
    }
    std::vector<xcb_atom_t> targets(answer->bytes.size() / 4);
    std::memcpy(targets.data(), answer->bytes.data(), targets.size() * 4);
    // Not data: the targets that describe the selection or act on it.
    const xcb_atom_t notData[] = {
        atoms_.targets,        atoms_.timestamp,    atoms_.multiple,
        atoms_.saveTargets,    atoms_.deleteTarget, atoms_.insertSelection,
        atoms_.insertProperty, atoms_.incr,         XCB_ATOM_NONE};
    std::erase_if(targets, [&](xcb_atom_t t) {
        return std::find(std::begin(notData), std::end(notData), t) != std::end(notData);
    });
    nameAll(targets);
    for (xcb_atom_t target : targets) {
        auto it = names_.find(target);
        if (it != names_.end() && !contains(types, it->second)) {
            types.push_back(it->second);
        }
    }
    return types;
}

std::optional<core::Bytes> X11Pasteboard::readData(Reading& reading, const std::string& type) {
    auto answer = convert(reading, atomFor(type));
    if (!answer) {
        return std::nullopt;
    }
    forms_[type] = {answer->type, answer->format};
    return std::move(answer->bytes);
}

// -- serving the helper's own contents ---------------------------------------------------------

bool X11Pasteboard::handle(const xcb_generic_event_t& event) {
    const xcb_window_t window = x_->window();
    const std::uint8_t type = eventType(event);
    switch (type) {
    case XCB_SELECTION_REQUEST: {
        auto& request = as<xcb_selection_request_event_t>(event);
        if (request.owner != window) {
            return false;
        }
        serve(request);
        return true;
    }
    case XCB_SELECTION_CLEAR: {
        auto& clear = as<xcb_selection_clear_event_t>(event);
        if (clear.owner != window) {
            return false;
        }
        if (clear.selection == atoms_.clipboard) {
            noteClear(clear.time);
        }
        return true;
    }
    case XCB_SELECTION_NOTIFY: {
        // A late answer to a conversion that was given up.
        auto& notify = as<xcb_selection_notify_event_t>(event);
        return notify.requestor == window && (notify.selection == atoms_.clipboard ||
                                              notify.selection == atoms_.clipboardManager);
    }
    case XCB_PROPERTY_NOTIFY: {
        auto& notify = as<xcb_property_notify_event_t>(event);
        if (notify.window == window) {
            return std::find(readProperties_.begin(), readProperties_.end(), notify.atom) !=
                   readProperties_.end();
        }
        return progress(notify.window, notify.atom, notify.state);
    }
    case XCB_DESTROY_NOTIFY: {
        auto& destroyed = as<xcb_destroy_notify_event_t>(event);
        if (!savedMasks_.contains(destroyed.window)) {
            return false;
        }
        savedMasks_.erase(destroyed.window);
        dropTransfers(destroyed.window);
        return true;
    }
    case 0: {
        // An error. A requestor that went away mid-transfer shows here as BadWindow.
        auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
        if (error.error_code == XCB_WINDOW && savedMasks_.contains(error.resource_id)) {
            savedMasks_.erase(error.resource_id);
            dropTransfers(error.resource_id);
        }
        return false;
    }
    default:
        if (xfixesEvent_ && type == *xfixesEvent_) {
            auto& notify = as<xcb_xfixes_selection_notify_event_t>(event);
            if (notify.selection != atoms_.clipboard) {
                return false;
            }
            noteOwner(notify.owner, notify.selection_timestamp);
            return true;
        }
        return false;
    }
}

void X11Pasteboard::serve(const xcb_selection_request_event_t& request) {
    // Clients older than ICCCM 2 name no property; the target stands in.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool served = false;
    if (owning_ && request.selection == atoms_.clipboard) {
        if (request.target == atoms_.multiple) {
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
    xcb_send_event(x_->raw(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
    xcb_flush(x_->raw());
}

std::vector<xcb_atom_t> X11Pasteboard::offeredTargets() {
    std::vector<xcb_atom_t> targets{atoms_.targets, atoms_.timestamp, atoms_.multiple};
    auto add = [&](xcb_atom_t atom) {
        if (atom != XCB_ATOM_NONE &&
            std::find(targets.begin(), targets.end(), atom) == targets.end()) {
            targets.push_back(atom);
        }
    };
    for (const auto& item : items_) {
        for (const std::string& type : item->types()) {
            add(atomFor(type));
            if (type == core::pasteboardTypeString) {
                for (const char* text : textTargets) {
                    add(atomFor(text));
                }
            }
            if (type == core::skipMarks[2]) {
                add(atoms_.passwordHint);
            }
        }
    }
    return targets;
}

bool X11Pasteboard::convertInto(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    xcb_connection_t* c = x_->raw();
    if (target == atoms_.targets) {
        std::vector<xcb_atom_t> targets = offeredTargets();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            targets.size(), targets.data());
        return true;
    }
    if (target == atoms_.timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                            &ownTime_);
        return true;
    }
    std::optional<Answer> answer = answerFor(target, requestor);
    if (!answer) {
        return false;
    }
    send(requestor, property, *answer);
    return true;
}

bool X11Pasteboard::serveMultiple(xcb_window_t requestor, xcb_atom_t property) {
    auto pairs = x_->property(requestor, property, XCB_ATOM_ANY);
    if (!pairs || pairs->format != 32 || pairs->bytes.size() % 8 != 0) {
        return false;
    }
    std::vector<xcb_atom_t> list(pairs->bytes.size() / 4);
    std::memcpy(list.data(), pairs->bytes.data(), pairs->bytes.size());
    bool refusedSome = false;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        if (list[i + 1] == XCB_NONE) {
            continue;
        }
        if (list[i] == atoms_.multiple || !convertInto(requestor, list[i + 1], list[i])) {
            list[i + 1] = XCB_NONE;
            refusedSome = true;
        }
    }
    if (refusedSome) {
        xcb_change_property(x_->raw(), XCB_PROP_MODE_REPLACE, requestor, property, pairs->type, 32,
                            list.size(), list.data());
    }
    return true;
}

core::Requester X11Pasteboard::requesterOf(xcb_window_t requestor) {
    if (!canNameClients_) {
        return core::Requester::frontApp;
    }
    std::optional<bool> front = isFrontClient(*x_, requestor);
    if (bridge_) {
        return bridge_->requester({.frontIsX11 = activeWindowId(*x_).has_value(),
                                   .fromFront = front,
                                   .fromCompositor = isWindowManagerClient(*x_, requestor)});
    }
    return !front || *front ? core::Requester::frontApp : core::Requester::other;
}

void X11Pasteboard::awaitCompositorRead() {
    // Serves the requests that come meanwhile (the compositor asks for the targets first),
    // until its read of the data has been served or the wait is over.
    const double deadline = now() + compositorReadLimit;
    const xcb_window_t window = x_->window();
    auto request = [window](const xcb_generic_event_t& e) {
        return eventType(e) == XCB_SELECTION_REQUEST &&
               as<xcb_selection_request_event_t>(e).owner == window;
    };
    while (!bridge_->compositorHasRead() && usable()) {
        const double left = deadline - now();
        if (left <= 0) {
            break;
        }
        EventPtr event = x_->waitFor(request, left);
        if (!event) {
            break;
        }
        handle(*event);
    }
    bridge_->stopWaiting();
}

std::optional<X11Pasteboard::Answer> X11Pasteboard::answerFor(xcb_atom_t target,
                                                              xcb_window_t requestor) {
    const std::string name = nameOf(target);
    if (name.empty()) {
        return std::nullopt;
    }
    // Work on a copy: a provider may run code that changes the contents.
    core::PasteboardItems items = items_;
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
                form.type = atoms_.utf8String;
            }
        } else if (isTextTarget(name) && contains(types, core::pasteboardTypeString)) {
            type = core::pasteboardTypeString;
            if (name == "STRING") {
                toLatin1 = true;
            } else if (name == "TEXT") {
                form.type = atoms_.utf8String;
            }
        } else if (target == atoms_.passwordHint && contains(types, core::skipMarks[2])) {
            return Answer{target, 8, core::Bytes("secret")};
        } else {
            continue;
        }
        core::Requester who =
            item->isPromised(type) ? requesterOf(requestor) : core::Requester::other;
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

void X11Pasteboard::send(xcb_window_t requestor, xcb_atom_t property, const Answer& answer) {
    if (answer.bytes.size() > chunk_) {
        startTransfer(requestor, property, answer);
        return;
    }
    xcb_change_property(x_->raw(), XCB_PROP_MODE_REPLACE, requestor, property, answer.type,
                        answer.format, answer.bytes.size() / (answer.format / 8),
                        answer.bytes.data());
}

void X11Pasteboard::startTransfer(xcb_window_t requestor, xcb_atom_t property,
                                  const Answer& answer) {
    xcb_connection_t* c = x_->raw();
    // The requestor's deletions of the property drive the transfer: watch them (adding to the
    // events the helper may already want from that window), and watch for its end.
    if (!savedMasks_.contains(requestor)) {
        auto attributes =
            reply(xcb_get_window_attributes_reply, c, xcb_get_window_attributes(c, requestor));
        if (!attributes) {
            return; // gone already; the notification that follows fails quietly
        }
        savedMasks_[requestor] = attributes->your_event_mask;
        const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE |
                                   XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
    }
    transfers_.remove_if(
        [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    const auto size =
        static_cast<std::uint32_t>(std::min<std::size_t>(answer.bytes.size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.push_back({requestor, property, answer.type, answer.format, answer.bytes, 0, now()});
    if (!transferTimer_) {
        transferTimer_ = g_timeout_add_seconds(1, &X11Pasteboard::checkTransfers, this);
    }
}

bool X11Pasteboard::progress(xcb_window_t window, xcb_atom_t property, std::uint8_t state) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == window && t.property == property;
    });
    if (it == transfers_.end()) {
        return false;
    }
    if (state != XCB_PROPERTY_DELETE) {
        return true; // the helper's own write
    }
    Transfer& transfer = *it;
    const std::size_t unit = transfer.format / 8;
    const std::size_t size = std::min(chunk_, transfer.data.size() - transfer.offset);
    xcb_change_property(x_->raw(), XCB_PROP_MODE_REPLACE, window, property, transfer.type,
                        transfer.format, size / unit, transfer.data.data() + transfer.offset);
    xcb_flush(x_->raw());
    transfer.offset += size;
    transfer.lastActivity = now();
    if (size == 0) {
        // The empty part that ends the transfer has been written.
        transfers_.erase(it);
        releaseWindow(window);
    }
    return true;
}

void X11Pasteboard::dropTransfers(xcb_window_t window) {
    transfers_.remove_if([&](const Transfer& t) { return t.requestor == window; });
}

void X11Pasteboard::releaseWindow(xcb_window_t window) {
    for (const Transfer& t : transfers_) {
        if (t.requestor == window) {
            return;
        }
    }
    auto it = savedMasks_.find(window);
    if (it == savedMasks_.end()) {
        return;
    }
    const std::uint32_t mask = it->second;
    savedMasks_.erase(it);
    xcb_change_window_attributes(x_->raw(), window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x_->raw());
}

gboolean X11Pasteboard::checkTransfers(gpointer data) {
    auto* self = static_cast<X11Pasteboard*>(data);
    const double moment = now();
    std::vector<xcb_window_t> idle;
    for (const Transfer& t : self->transfers_) {
        if (moment - t.lastActivity > transferIdleLimit) {
            idle.push_back(t.requestor);
        }
    }
    self->transfers_.remove_if(
        [&](const Transfer& t) { return moment - t.lastActivity > transferIdleLimit; });
    for (xcb_window_t window : idle) {
        self->releaseWindow(window);
    }
    if (self->transfers_.empty()) {
        self->transferTimer_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// -- the hand-over at the end -------------------------------------------------------------------

bool X11Pasteboard::handOver(double limit) {
    if (!usable()) {
        return false;
    }
    sync();
    if (!owning_ || items_.empty()) {
        return false;
    }
    xcb_connection_t* c = x_->raw();
    const xcb_window_t window = x_->window();
    auto manager = reply(xcb_get_selection_owner_reply, c,
                         xcb_get_selection_owner(c, atoms_.clipboardManager));
    if (!manager || manager->owner == XCB_NONE) {
        return false;
    }
    // The targets worth saving: all but those that describe the selection.
    std::vector<xcb_atom_t> targets = offeredTargets();
    std::erase_if(targets, [&](xcb_atom_t t) {
        return t == atoms_.targets || t == atoms_.timestamp || t == atoms_.multiple;
    });
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms_.saveProperty, XCB_ATOM_ATOM, 32,
                        targets.size(), targets.data());
    // No fresh server time here: asking for one could outlast the time the stop may take.
    xcb_convert_selection(c, window, atoms_.clipboardManager, atoms_.saveTargets,
                          atoms_.saveProperty, XCB_CURRENT_TIME);
    xcb_flush(c);

    const double deadline = now() + limit;
    for (;;) {
        const double left = deadline - now();
        if (left <= 0) {
            return false;
        }
        // Serve the manager's requests while waiting for its answer.
        EventPtr event = x_->waitFor(
            [&](const xcb_generic_event_t& e) {
                switch (eventType(e)) {
                case XCB_SELECTION_NOTIFY:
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
            left);
        if (!event) {
            return false;
        }
        if (eventType(*event) == XCB_SELECTION_NOTIFY) {
            auto& notify = as<xcb_selection_notify_event_t>(*event);
            if (notify.requestor == window && notify.selection == atoms_.clipboardManager &&
                notify.target == atoms_.saveTargets) {
                return notify.property != XCB_NONE;
            }
            continue;
        }
        handle(*event);
    }
}

} // namespace pluvo::helper::x11
