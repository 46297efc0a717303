// The window in front as sway (and i3-compatible compositors) names it through its IPC socket:
// the focused node of `get_tree`, with its process id and app id (or X11 class for XWayland
// windows). Every exchange is bounded in time and size.
#pragma once

#include "pluvo/core/desktop/Windows.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace pluvo::helper::wayland {

// The longest wait for the compositor's answer, in milliseconds, and its largest size.
inline constexpr int swayTimeoutMs = 250;
inline constexpr std::size_t swayReplyLimit = std::size_t{32} << 20;

// The focused window in a `get_tree` answer; none when no window has the focus.
std::optional<core::FrontWindow> focusedWindowIn(const nlohmann::json& tree);

class SwayWindows final : public core::WindowSource {
public:
    // `socketPath` is the compositor's IPC socket (SWAYSOCK).
    explicit SwayWindows(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    std::optional<core::FrontWindow> frontWindow() override;

private:
    std::string socketPath_;
};

} // namespace pluvo::helper::wayland
