// What kind of desktop session the helper runs in, as its environment tells.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::helper::app {

struct Session {
    std::optional<std::string> x11Display;     // DISPLAY
    std::optional<std::string> waylandDisplay; // WAYLAND_DISPLAY
    std::optional<std::string> sessionType;    // XDG_SESSION_TYPE: "x11", "wayland", "tty"
    std::optional<std::string> swaySocket;     // SWAYSOCK: sway's (or an i3-like) IPC socket
    std::optional<std::string> currentDesktop; // XDG_CURRENT_DESKTOP: "KDE", "GNOME", "sway"...
    std::string configHome;                    // XDG_CONFIG_HOME, else ~/.config
    std::vector<std::string> configDirs;       // XDG_CONFIG_DIRS, else /etc/xdg
    std::string inputDirectory;                // where the keyboards' nodes are: /dev/input,
                                               // or PLUVO_INPUT_DIRECTORY
    std::optional<std::string> routeOverrides; // PLUVO_HELPER_ROUTES: routes forced per job
    std::optional<std::string> hyprlandSocket; // Hyprland's request socket, where
                                               // HYPRLAND_INSTANCE_SIGNATURE names one
    std::optional<std::string> niriSocket;     // NIRI_SOCKET: niri's IPC socket

    // The session of this process's environment; empty variables count as missing.
    static Session fromEnvironment();

    // Whether the session is a Wayland one (an X server there is XWayland, for X11 clients).
    bool isWayland() const {
        return waylandDisplay.has_value() || sessionType == std::optional<std::string>("wayland");
    }

    // Whether XDG_CURRENT_DESKTOP (a colon-separated list) names this desktop.
    bool desktopIs(std::string_view name) const;

    // Whether the desktop is GNOME (one of the names of XDG_CURRENT_DESKTOP).
    bool isGnome() const { return desktopIs("GNOME"); }
};

// The session in a few words, for diagnostics: its variables and whether it is Wayland.
std::string describeSession(const Session& session);

} // namespace pluvo::helper::app
