// Names of the application behind a window, from the desktop entries installed on the system
// (freedesktop.org desktop files) or else from the window's class.
#pragma once

#include "../x11/ActiveWindow.hpp"

#include <optional>
#include <string>

namespace pluvo::helper::a11y {

struct AppNames {
    std::optional<std::string> bundleId; // desktop-file id without ".desktop", else the class
    std::optional<std::string> name;     // the entry's (localised) name, else the class
};

// The desktop entry of the window is the first of: the one its application id names
// (`_GTK_APPLICATION_ID`, `_KDE_NET_WM_DESKTOP_FILE`), the one whose StartupWMClass is the
// window's class or instance name, the one whose id is that class or instance name (as
// written, then in lower case).
AppNames namesOf(const x11::ActiveWindow& window);

} // namespace pluvo::helper::a11y
