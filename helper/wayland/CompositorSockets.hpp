// The window in front as Hyprland and niri name it through their own IPC sockets: the active
// (focused) window with its process id, app id (or an XWayland window's class) and title.
// Each question is one exchange on a connection of its own, bounded as SocketIpc bounds it; a
// compositor that did not answer in time is not asked again for a few seconds, so that it
// costs each command no more than once.
//
// Hyprland: `$XDG_RUNTIME_DIR/hypr/$HYPRLAND_INSTANCE_SIGNATURE/.socket.sock` (before Hyprland
// 0.40 under /tmp/hypr), the request `j/activewindow`; Hyprland answers the window as one JSON
// object (`{}` when none is active) and closes the connection.
// niri: `$NIRI_SOCKET`, the request `"FocusedWindow"` on one line; niri answers one line,
// `{"Ok":{"FocusedWindow":WINDOW}}` (`null` when none has the focus) or `{"Err":"..."}`.
#pragma once

#include "SocketIpc.hpp"
#include "pluvo/core/desktop/Windows.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pluvo::helper::wayland {

// Seconds a compositor's socket that did not answer in time is left alone.
inline constexpr double silentSocketPause = 5.0;

// The window in Hyprland's answer to `j/activewindow`; none when no window is active or the
// answer is not one.
std::optional<core::FrontWindow> hyprlandWindowIn(const nlohmann::json& answer);

// The window in niri's answer to `"FocusedWindow"`; none when no window has the focus or the
// answer is not one.
std::optional<core::FrontWindow> niriWindowIn(const nlohmann::json& answer);

// Hyprland's request socket for a session: under XDG_RUNTIME_DIR, else where Hyprland before
// 0.40 made it, when that one is there; none without a signature.
std::optional<std::string> hyprlandSocketPath(const std::optional<std::string>& runtimeDir,
                                              const std::optional<std::string>& signature);

class CompositorSocketWindows final : public core::WindowSource {
public:
    enum class Kind { hyprland, niri };
    CompositorSocketWindows(Kind kind, std::string socketPath)
        : kind_(kind), socketPath_(std::move(socketPath)) {}

    std::optional<core::FrontWindow> frontWindow() override;
    // Whether the compositor answers the question with JSON now, a window in front or none.
    bool answers();

private:
    // The compositor's answer, parsed; none where it gave none in time.
    std::optional<nlohmann::json> ask();

    Kind kind_;
    std::string socketPath_;
    double silentAt_ = -1e9; // when the socket last failed to answer in time
};

} // namespace pluvo::helper::wayland
