#include "KeyMonitor.hpp"

#include "../Process.hpp"
#include "../State.hpp"

namespace pluvo::helper {

namespace {

void onFlagsChanged(const keys::KeyboardEvent& event) {
    deliver({core::KeyInput::modifiersChanged{event.keyCode, event.modifiers}});
}

void onKeyDown(const keys::KeyboardEvent& event) {
    deliver({core::KeyInput::keyDown{event.keyCode}});
}

gboolean heldKeyTick(gpointer) {
    std::optional<core::Shortcut> shortcut = tracker.shortcut();
    if (!shortcut || !tracker.isDown()) {
        return G_SOURCE_CONTINUE;
    }
    core::Modifiers held = keyboard ? keyboard->modifiersHeld() : core::Modifiers{};
    if (core::canBeDown(*shortcut, held)) {
        return G_SOURCE_CONTINUE;
    }
    emitReports(tracker.released());
    // Stops this timer: the shortcut is up now.
    checkHeldKey(tracker.isDown());
    return G_SOURCE_CONTINUE;
}

} // namespace

void emitReports(const std::vector<core::KeyReport>& reports) {
    for (const core::KeyReport& report : reports) {
        if (const auto* key = std::get_if<core::KeyReport::key>(&report.value)) {
            emit({core::Event::key{key->state}});
        } else {
            emit({core::Event::escape{}});
        }
    }
}

void deliver(const core::KeyInput& input) {
    emitReports(tracker.handle(input));
    checkHeldKey(tracker.isDown());
}

void listen(bool on) {
    for (keys::GlobalKeyboard::Token token : monitors) {
        if (keyboard) {
            keyboard->removeMonitor(token);
        }
    }
    monitors.clear();
    if (!on || !keyboard) {
        return;
    }
    if (auto token = keyboard->addMonitor(keys::flagsChangedMask, onFlagsChanged)) {
        monitors.push_back(*token);
    }
    if (auto token = keyboard->addMonitor(keys::keyDownMask, onKeyDown)) {
        monitors.push_back(*token);
    }
}

void checkHeldKey(bool on) {
    if (on == heldKeyCheck.has_value()) {
        return;
    }
    if (heldKeyCheck) {
        g_source_remove(*heldKeyCheck);
        heldKeyCheck.reset();
    }
    if (on) {
        heldKeyCheck = g_timeout_add(1000, heldKeyTick, nullptr);
    }
}

} // namespace pluvo::helper
