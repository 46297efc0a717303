// `pluvo-helper --doctor`: for the session it runs in, each job's routes and why, whether
// each serves now, and for a job that nothing serves, what the user can do about it. Nothing is
// opened that the desktop would notice (no keyboard is made, no script loaded).
#pragma once

#include "Routes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pluvo::helper::app {

// What the doctor finds out beyond the facts the routes are chosen on: whether the routes
// that come and go serve now.
struct Findings {
    std::string session;          // the session in a few words
    std::string executable;       // this program's path, as KWin's grant must name it
    std::string inputDirectory;   // where the keyboards' nodes are
    int readableKeyboards = 0;    // keyboards under it that this user may read
    bool eavesdrops = false;      // kwinrc lets X11 clients see the keys of every window
    bool shortcutsPortal = false; // the portal offers GlobalShortcuts
    bool remoteKeyboard = false;  // the portal's remote desktop offers a keyboard
    bool accessibility = false;   // the accessibility bus answers
    std::string noAccessibility;  // why not, where it does not
    bool hyprlandAnswers = false; // Hyprland's socket answers
    bool niriAnswers = false;     // niri's socket answers
};

// The report, as printed.
std::string doctorReport(const SessionFacts& facts, const RouteChoices& routes,
                         const RouteOverrides& overrides, const Findings& findings);

// Runs the doctor on this process's session and prints the report; the exit status.
int runDoctor();

} // namespace pluvo::helper::app
