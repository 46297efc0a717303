// Several ways to the session's keys, tried in order: the first route that can be started now
// delivers the keys, and the choice is made again at each start and whenever a route says the
// situation changed (a keyboard appeared or went away, a portal left the bus). A route that
// cannot serve what the listener wants says so once; when none serves, the chain says once
// what would help. The keys can be heard while the chosen route hears them: a shortcut portal
// is chosen before it has bound the shortcut, and is heard only once it has. Main thread only.
#pragma once

#include "pluvo/core/desktop/KeySource.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::helper::keys {

// What the listener wants: its shortcut and whether it watches Escape.
struct KeyWish {
    std::optional<core::Shortcut> shortcut;
    bool escape = false;
};

struct KeyRoute {
    core::KeySource* source = nullptr;
    // Whether the route may be used at all here (asked at each choice; always when empty).
    std::function<bool()> allowed;
    // The warnings for what the route cannot serve of the wish; none when it serves it fully.
    std::function<std::vector<std::string>(const KeyWish&)> shortfall;
    // Hands the route the function to call when its situation changes; none when it never
    // changes by itself. Called with an empty function to stop.
    std::function<void(std::function<void()>)> follow;
    // Why the route, chosen, hears nothing now, and what the user can do; none where it
    // cannot tell.
    std::function<std::string()> whyNotHeard;
};

class KeyChain final : public core::KeySource {
public:
    using Log = std::function<void(core::LogLevel, std::string_view)>;

    // Routes must outlive the chain. `nothing` is the warning when no route serves.
    KeyChain(std::vector<KeyRoute> routes, std::string nothing, Log log);
    ~KeyChain() override;
    KeyChain(const KeyChain&) = delete;
    KeyChain& operator=(const KeyChain&) = delete;

    // Whether the keys are heard now: through the chosen route, or, before one is chosen,
    // through the first that could be.
    bool available() override;
    // Whether a route can be started now.
    bool offered() override;
    // Chooses a route and follows the routes' changes; true even when none serves now, so
    // that a route that becomes able later is taken.
    bool start(Sink sink) override;
    void stop() override;
    std::vector<std::uint32_t> keysHeld() override;
    std::optional<core::KeyDescription> describe(std::uint32_t keycode) override;
    void want(std::optional<core::Shortcut> shortcut, bool escape) override;
    void askToServe() override;

    // The route serving now (its index in the routes given), if any.
    std::optional<std::size_t> chosen() const { return chosen_; }

    // Why the chosen route (or the one a start would choose) hears nothing now; empty where
    // there is none or it cannot tell.
    std::string whyNotHeard();

private:
    void choose();
    void leave();
    void fromRoute(std::size_t route, const core::RawKey& key);
    void warnOnce(const std::string& message);
    void warnShortfall();
    bool usable(const KeyRoute& route);

    std::vector<KeyRoute> routes_;
    std::string nothing_;
    Log log_;
    Sink sink_;
    bool started_ = false;
    bool choosing_ = false;
    KeyWish wish_;
    std::optional<std::size_t> chosen_;
    std::set<std::string> warned_;
    std::set<std::uint32_t> held_; // keys pressed through the chosen route, not yet released
};

} // namespace pluvo::helper::keys
