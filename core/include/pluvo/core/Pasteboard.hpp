// The pasteboard as the paster sees it: a clipboard with a change count, whose contents are
// items, each carrying data under named types, some of it provided only when asked for. The
// desktop's clipboard implements `Pasteboard`; the core never talks to the desktop itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::core {

// An immutable byte buffer with value semantics. Copies share the bytes, so a large clipboard
// is held once however often it is passed on.
class Bytes {
public:
    Bytes() = default;
    Bytes(std::string bytes) {
        auto held = std::make_shared<const std::string>(std::move(bytes));
        view_ = *held;
        owner_ = std::move(held);
    }
    Bytes(const char* bytes) : Bytes(std::string(bytes)) {}
    // Bytes that live in storage of someone else's; `owner` keeps them, unchanged, while any
    // copy is alive.
    Bytes(std::shared_ptr<const void> owner, std::string_view view)
        : owner_(std::move(owner)), view_(view) {}

    std::string_view view() const { return view_; }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    const char* data() const { return view_.data(); }

    bool operator==(const Bytes& other) const { return view() == other.view(); }

private:
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

// The type under which an item carries plain UTF-8 text.
inline const std::string pasteboardTypeString = "text/plain;charset=utf-8";

// Options of `Pasteboard::prepareForNewContents`.
enum class PasteboardContentsOptions : unsigned { none = 0, currentHostOnly = 1 };

// Who asks for data on the pasteboard: the application in front (the one a paste keystroke
// went to), or anybody else (a clipboard manager, the helper itself). A pasteboard that cannot
// tell says `frontApp`.
enum class Requester { frontApp, other };

class PasteboardItem;

// Supplies the data of an item's promised types at the moment someone asks for it.
class PasteboardItemDataProvider {
public:
    virtual ~PasteboardItemDataProvider() = default;

    // Called for every request of one of the promised types; the provider puts the data on
    // `item` for `type` (with `setData` or `setString`).
    virtual void provideDataForType(PasteboardItem& item, const std::string& type,
                                    Requester requester) = 0;
};

// One item of a pasteboard. Made empty by whoever writes the pasteboard; items read from a
// pasteboard may fetch their data from its owner when asked (see the implementations).
class PasteboardItem {
public:
    PasteboardItem() = default;
    virtual ~PasteboardItem() = default;
    PasteboardItem(const PasteboardItem&) = delete;
    PasteboardItem& operator=(const PasteboardItem&) = delete;

    // The item's types, in the order they were first given.
    virtual std::vector<std::string> types();

    // The data for `type`. A promised type asks its provider every time; none when the item
    // has no such type or the provider put nothing there.
    virtual std::optional<Bytes> dataForType(const std::string& type,
                                             Requester requester = Requester::other);

    bool setData(Bytes data, const std::string& type);
    bool setString(const std::string& string, const std::string& type);

    // Promises `types`: their data comes from `provider` when asked for. The item does not own
    // the provider; a provider that goes away first must call `removeDataProvider`.
    bool setDataProvider(PasteboardItemDataProvider* provider,
                         const std::vector<std::string>& types);
    void removeDataProvider(const PasteboardItemDataProvider* provider);

    // Whether `type` is promised (its data comes from a provider).
    bool isPromised(const std::string& type) const;

private:
    struct Entry {
        std::string type;
        std::optional<Bytes> data;
        PasteboardItemDataProvider* provider = nullptr;
    };
    Entry* find(const std::string& type);
    const Entry* find(const std::string& type) const;

    std::vector<Entry> entries_;
};

using PasteboardItems = std::vector<std::shared_ptr<PasteboardItem>>;

// The clipboard. Every call that clears the contents gives it a new change count; so does every
// change made by anybody else.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Empties the pasteboard and returns the new change count.
    virtual std::int64_t clearContents() = 0;

    // Puts `string` under `type` on the pasteboard's first item (made when there is none).
    // False when the pasteboard does not take it.
    virtual bool setString(const std::string& string, const std::string& type) = 0;

    // Empties the pasteboard for contents written next, and returns the new change count.
    virtual std::int64_t prepareForNewContents(PasteboardContentsOptions options) = 0;

    // Adds the items to the pasteboard. False when the pasteboard does not take them.
    virtual bool writeObjects(const PasteboardItems& items) = 0;

    virtual std::int64_t changeCount() = 0;

    // The items on the pasteboard now, or none when they cannot be told.
    virtual std::optional<PasteboardItems> pasteboardItems() = 0;
};

} // namespace pluvo::core
