#include "pluvo/core/ShortcutTracker.hpp"

namespace pluvo::core {

namespace {

// The member that each single-key shortcut needs held.
Modifiers memberOf(Shortcut shortcut) {
    switch (shortcut) {
    case Shortcut::fn:
        return Modifiers::fn;
    case Shortcut::rightOption:
        return Modifiers::option;
    case Shortcut::rightCommand:
        return Modifiers::command;
    case Shortcut::rightControl:
        return Modifiers::control;
    case Shortcut::rightShift:
        return Modifiers::shift;
    case Shortcut::controlOption:
        return {Modifiers::option, Modifiers::control};
    }
    return {};
}

std::vector<KeyReport> report(KeyState state) {
    return {KeyReport{KeyReport::key{state}}};
}

} // namespace

std::optional<std::uint16_t> keyCode(Shortcut shortcut) {
    switch (shortcut) {
    case Shortcut::rightOption:
        return 61;
    case Shortcut::rightCommand:
        return 54;
    case Shortcut::rightControl:
        return 62;
    case Shortcut::rightShift:
        return 60;
    case Shortcut::fn:
    case Shortcut::controlOption:
        return std::nullopt;
    }
    return std::nullopt;
}

bool canBeDown(Shortcut shortcut, Modifiers modifiers) {
    return modifiers.contains(memberOf(shortcut));
}

void ShortcutTracker::setShortcut(std::optional<Shortcut> shortcut) {
    shortcut_ = shortcut;
    isDown_ = false;
    reportedOtherKey_ = false;
}

std::vector<KeyReport> ShortcutTracker::handle(const KeyInput& input) {
    if (const auto* down = std::get_if<KeyInput::keyDown>(&input.value)) {
        return handleKeyDown(down->keyCode);
    }
    const auto& change = std::get<KeyInput::modifiersChanged>(input.value);
    return handleModifiers(change.keyCode, change.modifiers);
}

std::vector<KeyReport> ShortcutTracker::released() {
    if (!isDown_) {
        return {};
    }
    isDown_ = false;
    reportedOtherKey_ = false;
    return report(KeyState::up);
}

std::vector<KeyReport> ShortcutTracker::handleKeyDown(std::uint16_t code) {
    if (code == KeyCode::escape && watchEscape) {
        return {KeyReport{KeyReport::escape{}}};
    }
    if (!isDown_ || code == KeyCode::globeAction || reportedOtherKey_) {
        return {};
    }
    reportedOtherKey_ = true;
    return report(KeyState::otherKey);
}

std::vector<KeyReport> ShortcutTracker::handleModifiers(std::uint16_t code, Modifiers modifiers) {
    if (shortcut_ == Shortcut::controlOption) {
        return combination({Modifiers::option, Modifiers::control}, modifiers);
    }
    if (!shortcut_) {
        return {};
    }
    std::optional<bool> state = isDown(*shortcut_, code, modifiers);
    if (!state || *state == isDown_) {
        return {};
    }
    isDown_ = *state;
    reportedOtherKey_ = false;
    return report(isDown_ ? KeyState::down : KeyState::up);
}

std::optional<bool> ShortcutTracker::isDown(Shortcut shortcut, std::uint16_t code,
                                            Modifiers modifiers) const {
    switch (shortcut) {
    case Shortcut::fn:
        return modifiers.contains(Modifiers::fn);
    case Shortcut::rightOption:
    case Shortcut::rightCommand:
    case Shortcut::rightControl:
    case Shortcut::rightShift:
        if (code != keyCode(shortcut)) {
            return std::nullopt;
        }
        if (!modifiers.contains(memberOf(shortcut))) {
            return false;
        }
        // The right-hand key moved while its member stays held: it went down if the
        // shortcut was up, or up while the left-hand twin stays held.
        return !isDown_;
    case Shortcut::controlOption:
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<KeyReport> ShortcutTracker::combination(Modifiers required, Modifiers held) {
    if (!isDown_) {
        if (held == required) {
            isDown_ = true;
            reportedOtherKey_ = false;
            return report(KeyState::down);
        }
        return {};
    }
    if (!held.contains(required)) {
        isDown_ = false;
        reportedOtherKey_ = false;
        return report(KeyState::up);
    }
    if (held == required || reportedOtherKey_) {
        return {};
    }
    reportedOtherKey_ = true;
    return report(KeyState::otherKey);
}

} // namespace pluvo::core
