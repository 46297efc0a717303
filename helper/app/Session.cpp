#include "Session.hpp"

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
        .inputDirectory = variable("PLUVO_INPUT_DIRECTORY").value_or("/dev/input"),
        .routeOverrides = variable("PLUVO_HELPER_ROUTES"),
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

} // namespace pluvo::helper::app
