// Names of the application behind a window, from the desktop entries installed on the system
// (freedesktop.org desktop files) or else from the window's class or app id.
#pragma once

#include "loop/Handles.hpp"
#include "pluvo/core/desktop/FrontWindow.hpp"

#include <cstdint>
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
    // written, then in lower case); then, through its process, the entry it was launched from
    // (GIO's GIO_LAUNCHED_DESKTOP_FILE, for that very process) and the one whose command
    // (Exec, or TryExec with Exec's arguments) the process runs, of the entries shown in menus
    // that do not run in a terminal. A window named by the
    // accessibility bus has no ids of its own beyond the name its application gives itself
    // (mostly its program name): the desktop-file id it names itself, its launch and its
    // command come first there. Without an entry, both names are the window's class, else its
    // app id.
    AppNames namesOf(const core::FrontWindow& window);

private:
    struct Entry {
        std::string id;
        std::string startupClass;
        // The programs that may run it: Exec's and TryExec's, each as a real path; and Exec's
        // arguments without its field codes.
        std::vector<std::string> programs;
        std::vector<std::string> arguments;
    };
    const std::vector<Entry>& entries();
    Ref<GDesktopAppInfo> entryOf(const core::FrontWindow& window);
    Ref<GDesktopAppInfo> entryByNames(const core::FrontWindow& window);
    Ref<GDesktopAppInfo> entryByProcess(std::int32_t processId);

    Ref<GAppInfoMonitor> monitor_;
    gulong changed_ = 0;
    std::vector<Entry> entries_;
    bool entriesRead_ = false;
};

// The arguments of a desktop entry's Exec line without its field codes (%f, %U, ...), or none
// when it cannot be parsed.
std::optional<std::vector<std::string>> commandOf(const std::string& exec);

// Whether a process that runs `executable` (a real path) with `argv` (its command line) runs
// an entry's command: its program (the executable, or its argv[0] found on the PATH, as real
// paths) is one of `programs` (real paths), and its arguments begin with `arguments`, so that
// an interpreter's entry names only the processes that run its script.
bool runsCommand(const std::string& executable, const std::vector<std::string>& argv,
                 const std::vector<std::string>& programs,
                 const std::vector<std::string>& arguments);

} // namespace pluvo::helper::apps
