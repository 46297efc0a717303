// Names of the application behind a window, from the desktop entries installed on the system
// (freedesktop.org desktop files) or else from the window's class or app id.
#pragma once

#include "loop/Handles.hpp"
#include "pluvo/core/desktop/FrontWindow.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <vector>

namespace pluvo::helper::apps {

struct AppNames {
    std::optional<std::string> bundleId; // desktop-file id without ".desktop", else the class
    std::optional<std::string> name;     // the entry's (localised) name, else the class
};

// The installed desktop entries, with those that name a StartupWMClass kept until the
// installed applications change. Main thread only.
class DesktopEntries {
public:
    DesktopEntries() = default;
    ~DesktopEntries();
    DesktopEntries(const DesktopEntries&) = delete;
    DesktopEntries& operator=(const DesktopEntries&) = delete;

    // The desktop entry of the window is the first of: the one its ids name (its app id, the
    // desktop-file id it names itself), the one whose StartupWMClass is the window's class,
    // instance name or app id, the one whose id is that class, instance name or app id (as
    // written, then in lower case). Without an entry, both names are the window's class, else
    // its app id.
    AppNames namesOf(const core::FrontWindow& window);

private:
    struct Entry {
        std::string id;
        std::string startupClass;
    };
    const std::vector<Entry>& entriesWithClass();
    Ref<GDesktopAppInfo> entryOf(const core::FrontWindow& window);

    Ref<GAppInfoMonitor> monitor_;
    gulong changed_ = 0;
    std::vector<Entry> classEntries_;
    bool classEntriesRead_ = false;
};

} // namespace pluvo::helper::apps
