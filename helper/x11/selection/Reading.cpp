#include "Reading.hpp"

#include "clipboard/GrowingBuffer.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace pluvo::helper::x11 {

namespace {

constexpr std::size_t readPropertyCount = 8;
constexpr std::uint32_t wholeProperty = 0x1fffffff; // in 32-bit units: more than any property

template <class Event> const Event& as(const xcb_generic_event_t& event) {
    return reinterpret_cast<const Event&>(event);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

using clipboard::GrowingBuffer;

} // namespace

// One reading of another owner's contents: a time stamp for its conversions, the time left,
// and whether the owner has already failed to answer.
struct ForeignReader::Reading {
    xcb_timestamp_t time;
    double deadline;
    bool gaveUp = false;
    std::size_t held = 0; // bytes of data taken so far
};

// The item another client owns. Its types and data are converted on demand.
class ForeignReader::ForeignItem final : public core::PasteboardItem {
public:
    ForeignItem(ForeignReader& reader, std::shared_ptr<Reading> reading)
        : reader_(reader), reading_(std::move(reading)) {}

    std::vector<std::string> types() override {
        if (!types_) {
            types_ = reader_.readTargets(*reading_);
        }
        return *types_;
    }

    std::optional<core::Bytes> dataForType(const std::string& type, core::Requester) override {
        return reader_.readData(*reading_, type);
    }

private:
    ForeignReader& reader_;
    std::shared_ptr<Reading> reading_;
    std::optional<std::vector<std::string>> types_;
};

ForeignReader::ForeignReader(XConnection& x, AtomTable& atoms, Forms& forms, xcb_atom_t selection)
    : x_(x), atoms_(atoms), forms_(forms), selection_(selection) {}

std::shared_ptr<core::PasteboardItem> ForeignReader::item() {
    auto reading =
        std::make_shared<Reading>(Reading{x_.serverTime(), now() + readingLimit, false, 0});
    return std::make_shared<ForeignItem>(*this, std::move(reading));
}

bool ForeignReader::isReadProperty(xcb_atom_t property) const {
    return std::find(readProperties_.begin(), readProperties_.end(), property) !=
           readProperties_.end();
}

xcb_atom_t ForeignReader::nextReadProperty() {
    if (readProperties_.empty()) {
        // Each selection's readings have properties of their own.
        const std::string prefix =
            selection_ == atoms_.known().primary ? "_PLUVO_HELPER_PRIMARY_" : "_PLUVO_HELPER_CLIP_";
        for (std::size_t i = 0; i < readPropertyCount; ++i) {
            readProperties_.push_back(atoms_.atomFor(prefix + std::to_string(i)));
        }
    }
    return readProperties_[nextProperty_++ % readPropertyCount];
}

// One conversion of a target, step by step: each state has a handler that does one step and
// names the state that follows, until the conversion is done or has failed.
class ForeignReader::Conversion {
public:
    Conversion(ForeignReader& reader, Reading& reading, xcb_atom_t target, Overflow overflow,
               std::size_t most)
        : x_(reader.x_), reader_(reader), reading_(reading), target_(target), overflow_(overflow),
          most_(most) {}

    std::optional<Converted> run() {
        State state = State::asking;
        while (state != State::done && state != State::failed) {
            state = step(state);
        }
        if (state == State::failed) {
            return std::nullopt;
        }
        reading_.held += result_->bytes.size();
        return std::move(result_);
    }

private:
    enum class State {
        asking,         // the owner is asked to convert the target into a property of ours
        awaitingAnswer, // until its SelectionNotify (or a refusal) comes
        readingValue,   // the property's value read whole, or an INCR transfer announced
        awaitingPart,   // INCR: until the owner writes the next part into the property
        readingPart,    // INCR: the part read (and so deleted, which asks for the next one)
        done,
        failed,
    };
    using PropertyReply = XPtr<xcb_get_property_reply_t>;

    State step(State state) {
        switch (state) {
        case State::asking:
            return ask();
        case State::awaitingAnswer:
            return awaitAnswer();
        case State::readingValue:
            return readValue();
        case State::awaitingPart:
            return awaitPart();
        case State::readingPart:
            return readPart();
        case State::done:
        case State::failed:
            break;
        }
        return state;
    }

    State ask() {
        if (reading_.gaveUp || !x_.usable() || target_ == XCB_ATOM_NONE) {
            return State::failed;
        }
        // A property of its own for each conversion in turn, so that a late answer to an
        // earlier one cannot mix into this one.
        property_ = reader_.nextReadProperty();
        xcb_convert_selection(x_.raw(), x_.window(), reader_.selection_, target_, property_,
                              reading_.time);
        xcb_flush(x_.raw());
        expectBy();
        return State::awaitingAnswer;
    }

    // The answer. Changes of the property before it are the owner's writes for it (or stale).
    State awaitAnswer() {
        EventPtr event = await(
            [this](const xcb_generic_event_t& e) { return isPropertyChange(e) || isAnswer(e); },
            Miss::givesUpReading);
        if (!event) {
            return State::failed;
        }
        if (eventType(*event) != XCB_SELECTION_NOTIFY) {
            return State::awaitingAnswer;
        }
        if (as<xcb_selection_notify_event_t>(*event).property == XCB_NONE) {
            return State::failed; // refused
        }
        return State::readingValue;
    }

    State readValue() {
        // What this reading may still hold, and what one part may bring (more than a part of
        // an honest owner's, which stays below the server's request limit).
        room_ = std::min(most_, readingMemoryLimit - std::min(readingMemoryLimit, reading_.held));
        PropertyReply value = take(room_);
        if (!value || value->type == XCB_ATOM_NONE) {
            return State::failed;
        }
        if (value->type == reader_.atoms_.known().incr) {
            return startIncr(*value);
        }
        return keepWhole(std::move(value));
    }

    // The answer itself holds the bytes.
    State keepWhole(PropertyReply value) {
        auto length = static_cast<std::size_t>(xcb_get_property_value_length(value.get()));
        if (value->bytes_after > 0 || length > room_) {
            clear();
            if (overflow_ == Overflow::refuse) {
                return State::failed; // does not fit
            }
            length = std::min(length, room_);
        }
        result_ = Converted{value->type, value->format, {}};
        std::string_view bytes(static_cast<const char*>(xcb_get_property_value(value.get())),
                               length);
        std::shared_ptr<const void> owner(value.release(),
                                          [](const void* p) { std::free(const_cast<void*>(p)); });
        result_->bytes = core::Bytes(std::move(owner), bytes);
        return State::done;
    }

    // INCR: the deletion of the announcement asked for the first part; each part comes as a
    // new value of the property, which is deleted in turn; an empty part ends it. Each part is
    // due a fixed time after the last was taken.
    State startIncr(const xcb_get_property_reply_t& announcement) {
        if (xcb_get_property_value_length(&announcement) >= 4) {
            std::uint32_t size; // a lower bound, when the owner gives one
            std::memcpy(&size, xcb_get_property_value(&announcement), 4);
            buffer_.reserve(std::min<std::size_t>(size, room_));
        }
        expectBy();
        return State::awaitingPart;
    }

    State awaitPart() {
        EventPtr event = await([this](const xcb_generic_event_t& e) { return isPropertyChange(e); },
                               Miss::losesTarget);
        if (!event) {
            return State::failed;
        }
        if (as<xcb_property_notify_event_t>(*event).state != XCB_PROPERTY_NEW_VALUE) {
            return State::awaitingPart; // a deletion, not a part
        }
        return State::readingPart;
    }

    State readPart() {
        const std::size_t partRoom = room_ - buffer_.size();
        PropertyReply part = take(std::max<std::size_t>(partRoom, 1));
        if (!part) {
            return State::failed;
        }
        expectBy();
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(part.get()));
        if (!result_) {
            if (length == 0 && part->type == XCB_ATOM_NONE) {
                return State::failed;
            }
            result_ = Converted{part->type, part->format, {}};
        }
        if (length == 0) {
            return finishIncr();
        }
        const bool tooLarge = part->bytes_after > 0 || length > partRoom;
        if (!buffer_.append(xcb_get_property_value(part.get()), std::min(length, partRoom))) {
            return State::failed;
        }
        if (!tooLarge) {
            return State::awaitingPart;
        }
        // The rest is not read: the owner's transfer is left where it stands.
        return overflow_ == Overflow::refuse ? State::failed : finishIncr();
    }

    State finishIncr() {
        result_->bytes = buffer_.take();
        return State::done;
    }

    // Each answer is due a fixed time after it was asked for: whatever else the owner does
    // meanwhile (touching the property, say) moves that moment no later.
    void expectBy() { due_ = std::min(now() + answerLimit, reading_.deadline); }

    // What a missed answer costs: an owner that does not answer a conversion is not asked
    // again during this reading; one that stalls in the middle of an INCR transfer has
    // answered, and loses only the target it stalled in.
    enum class Miss { givesUpReading, losesTarget };

    // The next event `wanted` accepts, before the answer due; none when the owner lets that
    // moment pass (or the reading's deadline).
    EventPtr await(const std::function<bool(const xcb_generic_event_t&)>& wanted, Miss miss) {
        const double left = std::min(due_, reading_.deadline) - now();
        EventPtr event = left > 0 ? x_.waitFor(wanted, left) : nullptr;
        if (!event && (miss == Miss::givesUpReading || now() >= reading_.deadline)) {
            reading_.gaveUp = true;
        }
        return event;
    }

    bool isPropertyChange(const xcb_generic_event_t& e) const {
        if (eventType(e) != XCB_PROPERTY_NOTIFY) {
            return false;
        }
        auto& notify = as<xcb_property_notify_event_t>(e);
        return notify.window == x_.window() && notify.atom == property_;
    }

    bool isAnswer(const xcb_generic_event_t& e) const {
        if (eventType(e) != XCB_SELECTION_NOTIFY) {
            return false;
        }
        auto& notify = as<xcb_selection_notify_event_t>(e);
        return notify.requestor == x_.window() && notify.selection == reader_.selection_ &&
               notify.target == target_ &&
               (notify.property == property_ || notify.property == XCB_NONE);
    }

    // Takes the property's value (deleting it when it is taken whole), at most `most` bytes.
    PropertyReply take(std::size_t most) {
        const auto units =
            static_cast<std::uint32_t>(std::min<std::size_t>(most / 4 + 1, wholeProperty));
        xcb_connection_t* c = x_.raw();
        return reply(
            xcb_get_property_reply, c,
            xcb_get_property(c, 1, x_.window(), property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units));
    }

    // Deletes what a part left in the property (a value too large to take whole).
    void clear() {
        xcb_delete_property(x_.raw(), x_.window(), property_);
        xcb_flush(x_.raw());
    }

    XConnection& x_;
    ForeignReader& reader_;
    Reading& reading_;
    const xcb_atom_t target_;
    const Overflow overflow_;
    const std::size_t most_;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    double due_ = 0;
    std::size_t room_ = 0;
    GrowingBuffer buffer_;
    std::optional<Converted> result_;
};

std::optional<ForeignReader::Converted>
ForeignReader::convert(Reading& reading, xcb_atom_t target, Overflow overflow, std::size_t most) {
    return Conversion(*this, reading, target, overflow, most).run();
}

std::vector<std::string> ForeignReader::readTargets(Reading& reading) {
    std::vector<std::string> types;
    // A list longer than this is cut: its first targets are taken.
    auto answer = convert(reading, atoms_.known().targets, Overflow::cut, targetLimit * 2 * 4);
    if (!answer || answer->format != 32) {
        return types;
    }
    std::vector<xcb_atom_t> targets(answer->bytes.size() / 4);
    std::memcpy(targets.data(), answer->bytes.data(), targets.size() * 4);
    reading.held -= std::min(reading.held, answer->bytes.size());
    // Not data: the targets that describe the selection or act on it.
    const SelectionAtoms& a = atoms_.known();
    const xcb_atom_t notData[] = {a.targets,        a.timestamp,    a.multiple,
                                  a.saveTargets,    a.deleteTarget, a.insertSelection,
                                  a.insertProperty, a.incr,         XCB_ATOM_NONE};
    std::erase_if(targets, [&](xcb_atom_t t) {
        return std::find(std::begin(notData), std::end(notData), t) != std::end(notData);
    });
    if (targets.size() > targetLimit) {
        targets.resize(targetLimit);
    }
    if (now() >= reading.deadline) {
        reading.gaveUp = true;
        return types;
    }
    atoms_.nameAll(targets);
    for (xcb_atom_t target : targets) {
        const std::string* name = atoms_.knownName(target);
        if (name && !name->empty() && !contains(types, *name)) {
            types.push_back(*name);
        }
    }
    // Text first: an owner whose other data uses up the reading's time still gives its text.
    std::stable_partition(types.begin(), types.end(), [](const std::string& type) {
        return std::find(std::begin(textTargets), std::end(textTargets), type) !=
               std::end(textTargets);
    });
    return types;
}

std::optional<core::Bytes> ForeignReader::readData(Reading& reading, const std::string& type) {
    auto answer = convert(reading, atoms_.atomFor(type), Overflow::refuse, SIZE_MAX);
    if (!answer) {
        return std::nullopt;
    }
    forms_[type] = {answer->type, answer->format};
    return std::move(answer->bytes);
}

} // namespace pluvo::helper::x11
