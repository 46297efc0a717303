// The ports the service holds for the whole run, in front of the backends that serve them now.
// When the desktop connects again to a server it lost (a compositor restarted, an X server
// back), it opens new backends and switches these ports over; the service sees no change but
// the new backends' answers.
//
// Main thread only.
#pragma once

#include "pluvo/core/desktop/Clipboard.hpp"
#include "pluvo/core/desktop/KeySource.hpp"

#include <set>

namespace pluvo::helper::app {

// A clipboard (or a selection) whose backend can be replaced. Its change count never goes back
// and moves on at a switch, so that a paste under way sees the clipboard as changed by someone
// else.
class SwitchedClipboard final : public core::Clipboard {
public:
    // `pasteboard` may be null: then nothing is taken and nothing is read. `clipboard` is the
    // same object where it is a whole clipboard (null for a selection that is only a
    // pasteboard).
    void switchTo(core::Pasteboard* pasteboard, core::Clipboard* clipboard);

    std::int64_t clearContents() override;
    bool setString(const std::string& string, const std::string& type) override;
    std::int64_t prepareForNewContents(core::PasteboardContentsOptions options) override;
    bool writeObjects(const core::PasteboardItems& items) override;
    std::int64_t changeCount() override;
    std::optional<core::PasteboardItems> pasteboardItems() override;
    bool canTellReader() override;
    bool handOver(double limit) override;

private:
    std::int64_t counted(std::int64_t count);

    core::Pasteboard* target_ = nullptr;
    core::Clipboard* clipboard_ = nullptr;
    std::int64_t offset_ = 0;
    std::int64_t last_ = 0;
    bool joined_ = false; // offset_ is known for the current backend
};

// A key source whose backend can be replaced. A started source is started again on the new
// backend with the same wish; the keys held through the old one are let go first.
class SwitchedKeySource final : public core::KeySource {
public:
    // `target` may be null: then no key is watched.
    void switchTo(core::KeySource* target);

    bool available() override;
    bool offered() override;
    bool start(Sink sink) override;
    void stop() override;
    std::vector<std::uint32_t> keysHeld() override;
    std::optional<core::KeyDescription> describe(std::uint32_t keycode) override;
    void want(std::optional<core::Shortcut> shortcut, bool escape) override;
    void askToServe() override;

private:
    void deliver(const core::RawKey& key);
    void letGo();

    core::KeySource* target_ = nullptr;
    Sink sink_;
    bool started_ = false;
    std::optional<core::Shortcut> shortcut_;
    bool escape_ = false;
    std::set<std::uint32_t> held_;
};

} // namespace pluvo::helper::app
