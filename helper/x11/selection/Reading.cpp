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

std::optional<ForeignReader::Converted>
ForeignReader::convert(Reading& reading, xcb_atom_t target, Overflow overflow, std::size_t most) {
    if (reading.gaveUp || !x_.usable() || target == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    xcb_connection_t* c = x_.raw();
    const xcb_window_t window = x_.window();
    // A property of its own for each conversion in turn, so that a late answer to an earlier
    // one cannot mix into this one.
    if (readProperties_.empty()) {
        // Each selection's readings have properties of their own.
        const std::string prefix =
            selection_ == atoms_.known().primary ? "_PLUVO_HELPER_PRIMARY_" : "_PLUVO_HELPER_CLIP_";
        for (std::size_t i = 0; i < readPropertyCount; ++i) {
            readProperties_.push_back(atoms_.atomFor(prefix + std::to_string(i)));
        }
    }
    const xcb_atom_t property = readProperties_[nextProperty_++ % readPropertyCount];
    xcb_convert_selection(c, window, selection_, target, property, reading.time);
    xcb_flush(c);

    // Each answer is due a fixed time after it was asked for: whatever else the owner does
    // meanwhile (touching the property, say) moves that moment no later.
    double due = 0;
    auto expectBy = [&] { due = std::min(now() + answerLimit, reading.deadline); };
    auto timeLeft = [&] {
        double left = std::min(due, reading.deadline) - now();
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
    expectBy();
    xcb_atom_t answered = XCB_NONE;
    for (;;) {
        double left = timeLeft();
        if (left <= 0) {
            return std::nullopt;
        }
        EventPtr event = x_.waitFor(
            [&](const xcb_generic_event_t& e) {
                if (onProperty(e)) {
                    return true;
                }
                if (eventType(e) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                auto& notify = as<xcb_selection_notify_event_t>(e);
                return notify.requestor == window && notify.selection == selection_ &&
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

    // What this reading may still hold, and what one part may bring (more than a part of
    // an honest owner's, which stays below the server's request limit).
    const std::size_t room =
        std::min(most, readingMemoryLimit - std::min(readingMemoryLimit, reading.held));
    auto take = [&](std::size_t most) {
        const auto units =
            static_cast<std::uint32_t>(std::min<std::size_t>(most / 4 + 1, wholeProperty));
        return reply(xcb_get_property_reply, c,
                     xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units));
    };
    // Deletes what a part left in the property (a value too large to take whole).
    auto clear = [&] {
        xcb_delete_property(c, window, property);
        xcb_flush(c);
    };
    auto first = take(room);
    if (!first || first->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    if (first->type != atoms_.known().incr) {
        // The answer itself holds the bytes.
        auto length = static_cast<std::size_t>(xcb_get_property_value_length(first.get()));
        if (first->bytes_after > 0 || length > room) {
            clear();
            if (overflow == Overflow::refuse) {
                return std::nullopt; // does not fit
            }
            length = std::min(length, room);
        }
        Converted result{first->type, first->format, {}};
        std::string_view value(static_cast<const char*>(xcb_get_property_value(first.get())),
                               length);
        std::shared_ptr<const void> owner(first.release(),
                                          [](const void* p) { std::free(const_cast<void*>(p)); });
        result.bytes = core::Bytes(std::move(owner), value);
        reading.held += length;
        return result;
    }

    // INCR: the deletion above asked for the first part; each part comes as a new value of the
    // property, which is deleted in turn; an empty part ends it. Each part is due a fixed time
    // after the last was taken.
    GrowingBuffer buffer;
    if (xcb_get_property_value_length(first.get()) >= 4) {
        std::uint32_t size; // a lower bound, when the owner gives one
        std::memcpy(&size, xcb_get_property_value(first.get()), 4);
        buffer.reserve(std::min<std::size_t>(size, room));
    }
    first.reset();
    std::optional<Converted> result;
    auto finish = [&]() -> std::optional<Converted> {
        result->bytes = buffer.take();
        reading.held += result->bytes.size();
        return result;
    };
    expectBy();
    for (;;) {
        double left = timeLeft();
        if (left <= 0) {
            return std::nullopt;
        }
        EventPtr event = x_.waitFor(onProperty, left);
        if (!event) {
            reading.gaveUp = true;
            return std::nullopt;
        }
        if (as<xcb_property_notify_event_t>(*event).state != XCB_PROPERTY_NEW_VALUE) {
            continue;
        }
        const std::size_t partRoom = room - buffer.size();
        auto part = take(std::max<std::size_t>(partRoom, 1));
        if (!part) {
            return std::nullopt;
        }
        expectBy();
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(part.get()));
        if (length == 0) {
            if (!result) {
                if (part->type == XCB_ATOM_NONE) {
                    return std::nullopt;
                }
                result = Converted{part->type, part->format, {}};
            }
            return finish();
        }
        if (!result) {
            result = Converted{part->type, part->format, {}};
        }
        const bool tooLarge = part->bytes_after > 0 || length > partRoom;
        const std::size_t kept = std::min(length, partRoom);
        if (!buffer.append(xcb_get_property_value(part.get()), kept)) {
            return std::nullopt;
        }
        if (tooLarge) {
            // The rest is not read: the owner's transfer is left where it stands.
            if (overflow == Overflow::refuse) {
                return std::nullopt;
            }
            return finish();
        }
    }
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
