#include "Session.hpp"

#include "wayland/CompositorSockets.hpp"

#include <cstdlib>
#include <string_view>

namespace pluvo::helper::app {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        return std::nullopt;
    }
    return std::string(value);
}

std::vector<std::string> configDirsOfEnvironment() {
    std::vector<std::string> dirs;
    std::string list = variable("XDG_CONFIG_DIRS").value_or("");
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty() && dir.front() == '/') {
            dirs.push_back(dir);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (dirs.empty()) {
        dirs.emplace_back("/etc/xdg");
    }
    return dirs;
}

} // namespace

Session Session::fromEnvironment() {
    return {
        .x11Display = variable("DISPLAY"),
        .waylandDisplay = variable("WAYLAND_DISPLAY"),
        .sessionType = variable("XDG_SESSION_TYPE"),
        .swaySocket = variable("SWAYSOCK"),
        .currentDesktop = variable("XDG_CURRENT_DESKTOP"),
        .configHome = variable("XDG_CONFIG_HOME")
                          .value_or(variable("HOME").value_or(std::string()) + "/.config"),
        .configDirs = configDirsOfEnvironment(),
        .inputDirectory = variable("PLUVO_INPUT_DIRECTORY").value_or("/dev/input"),
        .routeOverrides = variable("PLUVO_HELPER_ROUTES"),
        .hyprlandSocket = wayland::hyprlandSocketPath(variable("XDG_RUNTIME_DIR"),
                                                      variable("HYPRLAND_INSTANCE_SIGNATURE")),
        .niriSocket = variable("NIRI_SOCKET"),
    };
}

bool Session::desktopIs(std::string_view name) const {
    if (!currentDesktop) {
        return false;
    }
    std::string_view list = *currentDesktop;
    while (true) {
        std::size_t end = list.find(':');
        if (list.substr(0, end) == name) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(end + 1);
    }
}

std::string describeSession(const Session& session) {
    auto value = [](const std::optional<std::string>& v) { return v ? *v : "unset"; };
    return "DISPLAY " + value(session.x11Display) + ", WAYLAND_DISPLAY " +
           value(session.waylandDisplay) + ", XDG_SESSION_TYPE " + value(session.sessionType) +
           ", XDG_CURRENT_DESKTOP " + value(session.currentDesktop) + ", SWAYSOCK " +
           (session.swaySocket ? "set" : "unset") +
           (session.hyprlandSocket ? ", Hyprland's socket set" : "") +
           (session.niriSocket ? ", NIRI_SOCKET set" : "") + " (" +
           (session.isWayland() ? "a Wayland session" : "no Wayland session") + ")";
}

} // namespace pluvo::helper::app
