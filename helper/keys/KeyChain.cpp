#include "KeyChain.hpp"

namespace pluvo::helper::keys {

KeyChain::KeyChain(std::vector<KeyRoute> routes, std::string nothing, Log log)
    : routes_(std::move(routes)), nothing_(std::move(nothing)), log_(std::move(log)) {}

KeyChain::~KeyChain() {
    stop();
}

bool KeyChain::usable(const KeyRoute& route) {
    return (!route.allowed || route.allowed()) && route.source->offered();
}

bool KeyChain::available() {
    if (chosen_) {
        return routes_[*chosen_].source->available();
    }
    // Not started: the route that a start would choose.
    for (const KeyRoute& route : routes_) {
        if (usable(route)) {
            return route.source->available();
        }
    }
    return false;
}

bool KeyChain::offered() {
    if (chosen_) {
        return true;
    }
    for (const KeyRoute& route : routes_) {
        if (usable(route)) {
            return true;
        }
    }
    return false;
}

std::string KeyChain::whyNotHeard() {
    const KeyRoute* route = chosen_ ? &routes_[*chosen_] : nullptr;
    for (std::size_t i = 0; !route && i < routes_.size(); ++i) {
        if (usable(routes_[i])) {
            route = &routes_[i]; // the one a start would choose
        }
    }
    return route && route->whyNotHeard ? route->whyNotHeard() : std::string();
}

bool KeyChain::start(Sink sink) {
    sink_ = std::move(sink);
    if (!started_) {
        started_ = true;
        for (KeyRoute& route : routes_) {
            if (route.follow) {
                route.follow([this] { choose(); });
            }
        }
    }
    choose();
    return true;
}

void KeyChain::stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    for (KeyRoute& route : routes_) {
        if (route.follow) {
            route.follow(nullptr);
        }
    }
    leave();
    sink_ = nullptr;
}

void KeyChain::leave() {
    if (!chosen_) {
        return;
    }
    core::KeySource* source = routes_[*chosen_].source;
    chosen_.reset();
    source->stop();
    // The keys held through the route are let go with it.
    std::set<std::uint32_t> held;
    held.swap(held_);
    for (std::uint32_t keycode : held) {
        if (sink_) {
            sink_({keycode, core::RawKey::Action::release});
        }
    }
}

void KeyChain::choose() {
    if (!started_ || choosing_) {
        return;
    }
    choosing_ = true;
    bool serving = false;
    for (std::size_t i = 0; i < routes_.size() && !serving; ++i) {
        if (!usable(routes_[i])) {
            continue;
        }
        if (chosen_ == i) {
            // The route serving now keeps serving: no route before it can.
            serving = true;
            break;
        }
        leave();
        core::KeySource* source = routes_[i].source;
        source->want(wish_.shortcut, wish_.escape);
        if (source->start([this, i](const core::RawKey& key) { fromRoute(i, key); })) {
            chosen_ = i;
            serving = true;
        } else {
            source->stop();
        }
    }
    if (!serving) {
        leave();
    }
    choosing_ = false;
    if (!chosen_) {
        warnOnce(nothing_);
    } else {
        warnShortfall();
    }
}

void KeyChain::fromRoute(std::size_t route, const core::RawKey& key) {
    if (chosen_ != route) {
        return;
    }
    if (key.action == core::RawKey::Action::release) {
        held_.erase(key.keycode);
    } else {
        held_.insert(key.keycode);
    }
    if (sink_) {
        sink_(key);
    }
}

std::vector<std::uint32_t> KeyChain::keysHeld() {
    return chosen_ ? routes_[*chosen_].source->keysHeld() : std::vector<std::uint32_t>{};
}

std::optional<core::KeyDescription> KeyChain::describe(std::uint32_t keycode) {
    return chosen_ ? routes_[*chosen_].source->describe(keycode) : std::nullopt;
}

void KeyChain::want(std::optional<core::Shortcut> shortcut, bool escape) {
    wish_ = {shortcut, escape};
    if (chosen_) {
        routes_[*chosen_].source->want(shortcut, escape);
        warnShortfall();
    }
}

void KeyChain::askToServe() {
    if (chosen_) {
        routes_[*chosen_].source->askToServe();
    }
}

void KeyChain::warnShortfall() {
    if (!chosen_ || !started_) {
        return;
    }
    const KeyRoute& route = routes_[*chosen_];
    if (route.shortfall) {
        for (const std::string& message : route.shortfall(wish_)) {
            warnOnce(message);
        }
    }
}

void KeyChain::warnOnce(const std::string& message) {
    if (message.empty() || !warned_.insert(message).second) {
        return;
    }
    if (log_) {
        log_(core::LogLevel::warn, message);
    }
}

} // namespace pluvo::helper::keys
