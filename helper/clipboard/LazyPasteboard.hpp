// A pasteboard made at its first use: for one that only some pastes need, whose set-up costs
// round trips the helper's start should not wait for.
#pragma once

#include "pluvo/core/Pasteboard.hpp"

#include <functional>
#include <memory>

namespace pluvo::helper::clipboard {

class LazyPasteboard final : public core::Pasteboard {
public:
    using Make = std::function<std::unique_ptr<core::Pasteboard>()>;
    explicit LazyPasteboard(Make make) : make_(std::move(make)) {}

    std::int64_t clearContents() override { return made().clearContents(); }
    bool setString(const std::string& string, const std::string& type) override {
        return made().setString(string, type);
    }
    std::int64_t prepareForNewContents(core::PasteboardContentsOptions options) override {
        return made().prepareForNewContents(options);
    }
    bool writeObjects(const core::PasteboardItems& items) override {
        return made().writeObjects(items);
    }
    std::int64_t changeCount() override { return made().changeCount(); }
    std::optional<core::PasteboardItems> pasteboardItems() override {
        return made().pasteboardItems();
    }

private:
    core::Pasteboard& made() {
        if (!made_) {
            made_ = make_();
        }
        return *made_;
    }

    Make make_;
    std::unique_ptr<core::Pasteboard> made_;
};

} // namespace pluvo::helper::clipboard
