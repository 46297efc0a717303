#include "Reading.hpp"

#include "loop/Timers.hpp"

#include <algorithm>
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

// One reading of another owner's contents: a time stamp for its conversions, the time left,
// and whether the owner has already failed to answer.
struct ForeignReader::Reading {
    xcb_timestamp_t time;
    double deadline;
    bool gaveUp = false;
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

ForeignReader::ForeignReader(XConnection& x, AtomTable& atoms, Forms& forms)
    : x_(x), atoms_(atoms), forms_(forms) {}

std::shared_ptr<core::PasteboardItem> ForeignReader::item() {
    auto reading = std::make_shared<Reading>(Reading{x_.serverTime(), now() + readingLimit, false});
    return std::make_shared<ForeignItem>(*this, std::move(reading));
}

bool ForeignReader::isReadProperty(xcb_atom_t property) const {
    return std::find(readProperties_.begin(), readProperties_.end(), property) !=
           readProperties_.end();
}

std::optional<ForeignReader::Converted> ForeignReader::convert(Reading& reading,
                                                               xcb_atom_t target) {
    if (reading.gaveUp || !x_.usable() || target == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    xcb_connection_t* c = x_.raw();
    const xcb_window_t window = x_.window();
    // A property of its own for each conversion in turn, so that a late answer to an earlier
    // one cannot mix into this one.
    if (readProperties_.empty()) {
        for (std::size_t i = 0; i < readPropertyCount; ++i) {
            readProperties_.push_back(atoms_.atomFor("_PLUVO_HELPER_CLIP_" + std::to_string(i)));
        }
    }
    const xcb_atom_t property = readProperties_[nextProperty_++ % readPropertyCount];
    xcb_convert_selection(c, window, atoms_.known().clipboard, target, property, reading.time);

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
        EventPtr event = x_.waitFor(
            [&](const xcb_generic_event_t& e) {
                if (onProperty(e)) {
                    return true;
                }
                if (eventType(e) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                auto& notify = as<xcb_selection_notify_event_t>(e);
                return notify.requestor == window && notify.selection == atoms_.known().clipboard &&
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
    if (first->type != atoms_.known().incr) {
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
        EventPtr event = x_.waitFor(onProperty, left);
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

std::vector<std::string> ForeignReader::readTargets(Reading& reading) {
    std::vector<std::string> types;
    auto answer = convert(reading, atoms_.known().targets);
    if (!answer || answer->format != 32) {
        return types;
    }
    std::vector<xcb_atom_t> targets(answer->bytes.size() / 4);
    std::memcpy(targets.data(), answer->bytes.data(), targets.size() * 4);
    // Not data: the targets that describe the selection or act on it.
    const SelectionAtoms& a = atoms_.known();
    const xcb_atom_t notData[] = {a.targets,        a.timestamp,    a.multiple,
                                  a.saveTargets,    a.deleteTarget, a.insertSelection,
                                  a.insertProperty, a.incr,         XCB_ATOM_NONE};
    std::erase_if(targets, [&](xcb_atom_t t) {
        return std::find(std::begin(notData), std::end(notData), t) != std::end(notData);
    });
    atoms_.nameAll(targets);
    for (xcb_atom_t target : targets) {
        const std::string* name = atoms_.knownName(target);
        if (name && !contains(types, *name)) {
            types.push_back(*name);
        }
    }
    return types;
}

std::optional<core::Bytes> ForeignReader::readData(Reading& reading, const std::string& type) {
    auto answer = convert(reading, atoms_.atomFor(type));
    if (!answer) {
        return std::nullopt;
    }
    forms_[type] = {answer->type, answer->format};
    return std::move(answer->bytes);
}

} // namespace pluvo::helper::x11
