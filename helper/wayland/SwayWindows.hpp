// The window in front as sway (and i3-compatible compositors) names it through its IPC socket:
// the focused node of `get_tree`, with its process id and app id (or X11 class for XWayland
// windows). Every exchange is bounded in time and size (see SwayIpc).
//
// The answer is kept while nothing changes: a second connection is subscribed to the window and
// workspace events, whose news is read before each answer. A focus event carries the window
// itself; any other event drops what was kept, and the next answer asks for the tree again.
#pragma once

#include "SwayIpc.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/desktop/Windows.hpp"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo::helper::wayland {

// The focused window in a `get_tree` answer; none when no window has the focus.
std::optional<core::FrontWindow> focusedWindowIn(const nlohmann::json& tree);

// What a stream of IPC events says of the focused window, fed the bytes as they come: each
// complete message is taken in turn; a partial one waits for the rest.
class SwayEvents {
public:
    // Takes `bytes`, each event parsed by `deadline` (one that is not counts as news that
    // drops what was kept); false when the stream is broken (a message too large or not IPC).
    bool feed(std::string_view bytes, sway::Clock::time_point deadline = sway::deadlineFromNow());
    // The focused window as the events told it since the last `forget`, if they did: set by a
    // focus event, dropped by any other.
    const std::optional<std::optional<core::FrontWindow>>& kept() const { return kept_; }
    void keep(std::optional<core::FrontWindow> window) { kept_ = std::move(window); }
    void forget() { kept_.reset(); }

private:
    void take(std::uint32_t type, const std::string& payload, sway::Clock::time_point deadline);

    std::string pending_;
    std::optional<std::optional<core::FrontWindow>> kept_;
};

class SwayWindows final : public core::WindowSource {
public:
    // `socketPath` is the compositor's IPC socket (SWAYSOCK).
    explicit SwayWindows(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    SwayWindows(const SwayWindows&) = delete;
    SwayWindows& operator=(const SwayWindows&) = delete;

    std::optional<core::FrontWindow> frontWindow() override;

private:
    enum class Subscription { ready, refused, silent };
    Subscription subscribe();
    void readEvents();
    void unsubscribe();

    std::string socketPath_;
    UniqueFd events_; // the subscription's connection
    SwayEvents news_;
    // When a subscription last failed (seconds of the monotonic clock); not tried again soon.
    double failedAt_ = -1e9;
};

} // namespace pluvo::helper::wayland
