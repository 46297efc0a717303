// The window in front, as one part of the desktop sees it. A neutral value that every backend
// fills as far as it can: an X11 window manager knows the window's class and process, a
// compositor its app id, the accessibility bus the application behind the active frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pluvo::core {

struct FrontWindow {
    // Which part of the desktop named the window.
    enum class Origin { x11, compositor, accessibility };

    Origin origin = Origin::x11;
    std::optional<std::int32_t> processId;   // the process that shows the window, when known
    std::optional<std::string> desktopId;    // a desktop-file id the window names itself
    std::optional<std::string> appId;        // Wayland app_id, or an X11 application id
    std::optional<std::string> instanceName; // X11 WM_CLASS instance
    std::optional<std::string> className;    // X11 WM_CLASS class
    std::optional<std::string> title;        // the window's title

    bool operator==(const FrontWindow&) const = default;
};

} // namespace pluvo::core
