// The window in front as the compositor's toplevel list names it
// (zwlr_foreign_toplevel_manager_v1, which sway, labwc, wayfire's plugin, Hyprland, river and
// niri offer to every client): the toplevel in state `activated`, with its app id and title.
// The list is kept from the compositor's events, so a question reads what has arrived and asks
// the compositor nothing.
//
// The list tells no process. It comes from `ProcessOf`, which the composition root gives
// (what else the session tells of the window: the application's name on the session bus, the
// accessibility bus's active frame); a process found is kept for that toplevel, a look that
// found none is not repeated for `processRetryPause` seconds.
//
// Main thread only.
#pragma once

#include "WaylandConnection.hpp"
#include "pluvo/core/desktop/Windows.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace pluvo::helper::wayland {

// Seconds before the process of a toplevel that none was found for is looked for again.
inline constexpr double processRetryPause = 0.5;

// Whether a `state` event's array (`bytes` long, of 32-bit states) holds `activated`.
bool activatedIn(const void* states, std::size_t bytes);

// One toplevel as the compositor told it: its events gather until `done` applies them at once.
class Toplevel {
public:
    struct State {
        std::optional<std::string> appId;
        std::optional<std::string> title;
        bool activated = false;
        bool operator==(const State&) const = default;
    };

    void title(const char* title);
    void appId(const char* appId);
    void activated(bool activated);
    // Applies what was told since the last `done`; `sequence` grows with each `done` of the
    // list, so that the toplevel activated last is known where several say they are.
    void done(std::uint64_t sequence);
    void close() { closed_ = true; }

    const State& current() const { return current_; }
    std::uint64_t activatedAt() const { return activatedAt_; }
    bool closed() const { return closed_; }

private:
    State current_, pending_;
    std::uint64_t activatedAt_ = 0;
    bool closed_ = false;
};

// The front window of the toplevels: the one activated last of those open that say they are
// activated; none when none is.
const Toplevel* activeToplevel(const std::vector<const Toplevel*>& toplevels);

class ForeignToplevelWindows final : public core::WindowSource {
public:
    using ProcessOf = std::function<std::optional<std::int32_t>(const core::FrontWindow&)>;

    // Binds the toplevel list where the compositor offers it, and takes in the toplevels there
    // now (one round trip); none otherwise.
    static std::unique_ptr<ForeignToplevelWindows> open(WaylandConnection& wayland,
                                                        ProcessOf processOf);
    ~ForeignToplevelWindows() override;
    ForeignToplevelWindows(const ForeignToplevelWindows&) = delete;
    ForeignToplevelWindows& operator=(const ForeignToplevelWindows&) = delete;

    // The activated toplevel, from what the compositor has told so far; none when no toplevel
    // is activated, the compositor finished the list or the connection is lost.
    std::optional<core::FrontWindow> frontWindow() override;

private:
    struct Listeners;
    struct Entry {
        ForeignToplevelWindows* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* proxy = nullptr;
        Toplevel toplevel;
        std::optional<std::int32_t> process;
        double processAskedAt = -1e9;
    };
    ForeignToplevelWindows(WaylandConnection& wayland, ProcessOf processOf)
        : wayland_(wayland), processOf_(std::move(processOf)) {}
    void add(zwlr_foreign_toplevel_handle_v1* proxy);

    WaylandConnection& wayland_;
    ProcessOf processOf_;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    bool finished_ = false;
    std::uint64_t sequence_ = 0;
    std::list<Entry> entries_;
};

} // namespace pluvo::helper::wayland
