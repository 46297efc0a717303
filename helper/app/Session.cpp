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
    };
}

bool Session::isGnome() const {
    if (!currentDesktop) {
        return false;
    }
    std::string_view rest = *currentDesktop;
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        if (rest.substr(0, colon) == "GNOME") {
            return true;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return false;
}

} // namespace pluvo::helper::app
