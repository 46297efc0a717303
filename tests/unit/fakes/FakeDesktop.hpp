// Fake ports of a desktop for tests of the service and the chains: each answers what the test
// sets and keeps the calls made on it.
#pragma once

#include "../MemoryPasteboard.hpp"
#include "pluvo/core/desktop/Accessibility.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"
#include "pluvo/core/desktop/KeySource.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "pluvo/core/desktop/Windows.hpp"

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pluvo::testing {

class FakeWindows final : public core::WindowSource {
public:
    std::optional<core::FrontWindow> front;
    int asked = 0;
    // Runs while the window is asked for (a test's clock moves on there).
    std::function<void()> whileAsked;
    std::optional<core::FrontWindow> frontWindow() override {
        ++asked;
        if (whileAsked) {
            whileAsked();
        }
        return front;
    }
};

class FakeAccessibility final : public core::Accessibility {
public:
    bool on = true;
    bool prompted = false;
    core::FieldReading reading{.status = core::FieldStatus::noFocus};
    std::optional<std::string> siteHost;
    std::vector<std::int32_t> readFor;
    // The limit of each reading and site reading, in order.
    std::vector<double> readingLimits;
    std::vector<double> siteLimits;

    bool available() override { return on; }
    void askToEnable() override { prompted = true; }
    core::FieldReading readField(std::int32_t processId, double limit) override {
        readFor.push_back(processId);
        readingLimits.push_back(limit);
        return reading;
    }
    std::optional<std::string> site(std::int32_t, double limit) override {
        siteLimits.push_back(limit);
        return siteHost;
    }
    std::optional<std::string> role;
    std::vector<std::int32_t> roleFor;
    std::optional<std::string> focusedRole(std::int32_t processId) override {
        roleFor.push_back(processId);
        return role;
    }
};

class FakeKeySource final : public core::KeySource {
public:
    bool on = true;
    Sink sink;
    std::vector<std::uint32_t> held;
    std::map<std::uint32_t, core::KeyDescription> keys;

    bool available() override { return on; }
    bool start(Sink s) override {
        if (!on) {
            return false;
        }
        sink = std::move(s);
        return true;
    }
    void stop() override { sink = nullptr; }
    std::vector<std::uint32_t> keysHeld() override { return held; }
    std::optional<core::KeyDescription> describe(std::uint32_t keycode) override {
        auto it = keys.find(keycode);
        if (it == keys.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    void press(std::uint32_t keycode) {
        if (sink) {
            sink({keycode, core::RawKey::Action::press});
        }
    }
    void release(std::uint32_t keycode) {
        if (sink) {
            sink({keycode, core::RawKey::Action::release});
        }
    }
};

class FakeChord final : public core::PasteChord {
public:
    bool on = true;
    bool everyWindow = true; // false: it reaches X11 windows only, beside a Wayland compositor
    std::vector<core::ChordKeys> posted;
    // Runs when the chord is posted: a test reads the clipboard here as the application would.
    std::function<void()> onPost;

    bool canPost() override { return on; }
    bool reachesEveryWindow() override { return everyWindow; }
    bool post(core::ChordKeys keys) override {
        if (!on) {
            return false;
        }
        posted.push_back(keys);
        if (onPost) {
            onPost();
        }
        return true;
    }
};

class FakeClipboard final : public core::Clipboard {
public:
    MemoryPasteboard memory;
    int handedOver = 0;

    std::int64_t clearContents() override { return memory.clearContents(); }
    bool setString(const std::string& s, const std::string& t) override {
        return memory.setString(s, t);
    }
    std::int64_t prepareForNewContents(core::PasteboardContentsOptions o) override {
        return memory.prepareForNewContents(o);
    }
    bool writeObjects(const core::PasteboardItems& items) override {
        return memory.writeObjects(items);
    }
    std::int64_t changeCount() override { return memory.changeCount(); }
    std::optional<core::PasteboardItems> pasteboardItems() override {
        return memory.pasteboardItems();
    }
    bool canTellReader() override { return false; }
    bool handOver(double) override {
        ++handedOver;
        return true;
    }
};

} // namespace pluvo::testing
