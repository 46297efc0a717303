#include "Keyboard.hpp"

#include "xkb/MacKeyCodes.hpp"

#include <algorithm>

namespace pluvo::helper::keys {

Keyboard::~Keyboard() {
    stop();
}

std::optional<Keyboard::Token> Keyboard::addMonitor(std::uint64_t mask, Handler handler) {
    if (!started_ && !start()) {
        return std::nullopt;
    }
    Token token = nextToken_++;
    monitors_.push_back({token, {mask, std::move(handler)}});
    return token;
}

void Keyboard::removeMonitor(Token token) {
    std::erase_if(monitors_, [token](const auto& m) { return m.first == token; });
    if (monitors_.empty()) {
        stop();
    }
}

bool Keyboard::start() {
    if (!source_.start([this](const core::RawKey& key) { onKey(key); })) {
        return false;
    }
    started_ = true;
    // Keys held before the start are known from the devices' state; events that arrive after
    // this repeat what it says without harm.
    std::vector<HeldKeys::Key> keys;
    for (std::uint32_t keycode : source_.keysHeld()) {
        keys.push_back(describe(keycode));
    }
    held_.reset(keys);
    return true;
}

void Keyboard::stop() {
    if (started_) {
        source_.stop();
        started_ = false;
    }
    held_.reset({});
}

HeldKeys::Key Keyboard::describe(std::uint32_t keycode) {
    HeldKeys::Key key{keycode, xkb::noMacKeyCode, xkb::KeyRole::ordinary};
    std::optional<core::KeyDescription> description = source_.describe(keycode);
    key.role = xkb::roleOf(description ? description->name : std::string_view(),
                           description ? description->keysym : 0);
    if (key.role == xkb::KeyRole::fn) {
        key.macCode = xkb::fnKeyCode;
    } else if (description) {
        key.macCode = xkb::macKeyCode(description->name).value_or(xkb::noMacKeyCode);
    }
    return key;
}

core::Modifiers Keyboard::modifiersHeld() {
    core::Modifiers held;
    for (std::uint32_t keycode : source_.keysHeld()) {
        held = held | xkb::memberOf(describe(keycode).role);
    }
    return held;
}

void Keyboard::onKey(const core::RawKey& raw) {
    if (!started_) {
        return;
    }
    if (raw.action == core::RawKey::Action::release) {
        if (auto out = held_.release(raw.keycode)) {
            deliver(*out);
        }
        return;
    }
    if (auto out = held_.press(describe(raw.keycode))) {
        deliver(*out);
    }
}

void Keyboard::deliver(const KeyboardEvent& event) {
    // A handler may remove monitors; walk a copy.
    auto monitors = monitors_;
    for (auto& [token, monitor] : monitors) {
        if (monitor.first & event.mask()) {
            monitor.second(event);
        }
    }
}

} // namespace pluvo::helper::keys
