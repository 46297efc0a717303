// The desktop where there is none: no keys to watch, no chord to post, a clipboard that takes
// nothing and reads empty, no window in front. Every capability answers false, so that the
// helper starts and answers every command with the statuses of a missing desktop.
#pragma once

#include "pluvo/core/desktop/Clipboard.hpp"
#include "pluvo/core/desktop/KeySource.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"

namespace pluvo::helper::none {

class NoKeySource final : public core::KeySource {
public:
    bool available() override { return false; }
    bool start(Sink) override { return false; }
    void stop() override {}
    std::vector<std::uint32_t> keysHeld() override { return {}; }
    std::optional<core::KeyDescription> describe(std::uint32_t) override { return std::nullopt; }
};

class NoPasteChord final : public core::PasteChord {
public:
    bool canPost() override { return false; }
    bool post(core::ChordKeys) override { return false; }
};

// Every write fails; the change count still grows with every clear, as the paster expects.
class NoClipboard final : public core::Clipboard {
public:
    std::int64_t clearContents() override { return ++changeCount_; }
    bool setString(const std::string&, const std::string&) override { return false; }
    std::int64_t prepareForNewContents(core::PasteboardContentsOptions) override {
        return clearContents();
    }
    bool writeObjects(const core::PasteboardItems&) override { return false; }
    std::int64_t changeCount() override { return changeCount_; }
    std::optional<core::PasteboardItems> pasteboardItems() override {
        return core::PasteboardItems{};
    }
    bool canTellReader() override { return false; }
    bool handOver(double) override { return false; }

private:
    std::int64_t changeCount_ = 0;
};

} // namespace pluvo::helper::none
