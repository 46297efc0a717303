#include "Session.hpp"

#include <cstdlib>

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
    };
}

} // namespace pluvo::helper::app
