// An in-memory pasteboard for unit tests, with the semantics the paster relies on: every clear
// gives a new change count, writes by "other applications" too, and promised data is made only
// when somebody reads it. It also keeps the calls made on it, in order.
#pragma once

#include "pluvo/core/Pasteboard.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace pluvo::core {

// Readable failure messages.
inline void PrintTo(const Bytes& bytes, std::ostream* out) {
    if (bytes.size() > 64) {
        *out << bytes.size() << " bytes";
    } else {
        *out << '"' << bytes.view() << '"';
    }
}

} // namespace pluvo::core

namespace pluvo::testing {

class MemoryPasteboard final : public core::Pasteboard {
public:
    std::int64_t clearContents() override {
        calls.push_back("clearContents");
        items_.clear();
        return ++count_;
    }

    bool setString(const std::string& string, const std::string& type) override {
        calls.push_back("setString");
        if (refuseStrings) {
            return false;
        }
        if (items_.empty()) {
            items_.push_back(std::make_shared<core::PasteboardItem>());
        }
        return items_.front()->setString(string, type);
    }

    std::int64_t prepareForNewContents(core::PasteboardContentsOptions options) override {
        calls.push_back("prepareForNewContents");
        lastOptions = options;
        items_.clear();
        return ++count_;
    }

    bool writeObjects(const core::PasteboardItems& items) override {
        calls.push_back("writeObjects");
        if (refuseWrites) {
            return false;
        }
        items_.insert(items_.end(), items.begin(), items.end());
        if (auto then = std::move(afterNextWrite)) {
            afterNextWrite = nullptr;
            then();
        }
        return true;
    }

    std::int64_t changeCount() override { return count_; }

    std::optional<core::PasteboardItems> pasteboardItems() override {
        calls.push_back("pasteboardItems");
        if (itemsUnknown) {
            return std::nullopt;
        }
        return items_;
    }

    // Another application replaces the contents.
    void writeByOther(core::PasteboardItems items) {
        ++count_;
        items_ = std::move(items);
    }

    // Another application reads `type` from the first item that has it.
    std::optional<core::Bytes> read(const std::string& type,
                                    core::Requester requester = core::Requester::frontApp) {
        for (const auto& item : items_) {
            for (const std::string& t : item->types()) {
                if (t == type) {
                    return item->dataForType(type, requester);
                }
            }
        }
        return std::nullopt;
    }

    const core::PasteboardItems& items() const { return items_; }

    std::vector<std::string> calls;
    bool refuseStrings = false;
    bool refuseWrites = false;
    bool itemsUnknown = false;
    std::optional<core::PasteboardContentsOptions> lastOptions;
    // Runs once, as the next write of objects ends (a reader that comes at once).
    std::function<void()> afterNextWrite;

private:
    std::int64_t count_ = 0;
    core::PasteboardItems items_;
};

// Data that another application makes only when asked: `make` gives it, or none when it fails.
class LazyData final : public core::PasteboardItemDataProvider {
public:
    explicit LazyData(std::function<std::optional<std::string>(const std::string&)> make)
        : make_(std::move(make)) {}

    void provideDataForType(core::PasteboardItem& item, const std::string& type,
                            core::Requester) override {
        ++requests;
        if (auto data = make_(type)) {
            item.setData(core::Bytes(std::move(*data)), type);
        }
    }

    int requests = 0;

private:
    std::function<std::optional<std::string>(const std::string&)> make_;
};

// An item with plain data under each type.
inline std::shared_ptr<core::PasteboardItem>
dataItem(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    auto item = std::make_shared<core::PasteboardItem>();
    for (const auto& [type, bytes] : pairs) {
        item->setData(core::Bytes(bytes), type);
    }
    return item;
}

} // namespace pluvo::testing
