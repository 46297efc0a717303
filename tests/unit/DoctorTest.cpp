// What `--doctor` tells of a session: a route counts as serving only where it does its whole
// job now, and a job that none serves gets what would help.
#include "app/Doctor.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pluvo::helper::app;

namespace {

SessionFacts waylandWithXwayland(DesktopKind desktop) {
    SessionFacts f;
    f.wayland = true;
    f.desktop = desktop;
    f.compositor = f.seat = true;
    f.xServer = f.xKeymap = f.xinput2 = f.xtest = true;
    f.sessionBus = desktop != DesktopKind::other;
    return f;
}

Findings found(bool shortcutsPortal) {
    Findings f;
    f.session = "a test session";
    f.executable = "/opt/pluvo/pluvo-helper";
    f.inputDirectory = "/dev/input";
    f.shortcutsPortal = shortcutsPortal;
    f.accessibility = true;
    return f;
}

} // namespace

TEST(Doctor, ARouteThatDoesPartOfItsJobOrNothingYetDoesNotServe) {
    SessionFacts weston = waylandWithXwayland(DesktopKind::other);
    SessionFacts kde = waylandWithXwayland(DesktopKind::kde);
    kde.dataControl = true;
    SessionFacts gnome = waylandWithXwayland(DesktopKind::gnome);
    SessionFacts gnomeUinput = gnome;
    gnomeUinput.uinput = true;
    struct Case {
        const char* name;
        SessionFacts facts;
        bool shortcutsPortal;
        std::vector<std::string> said;
        std::vector<std::string> notSaid;
    } cases[] = {
        {"XTEST alone beside a compositor",
         weston,
         false,
         {"XTEST (XWayland windows only): serves X11 windows only, it reaches XWayland's windows "
          "only",
          "- paste chord: let your user write /dev/uinput", "- keys: join the input group",
          "- keys: or run the desktop's portal with global shortcuts"},
         {"XTEST (XWayland windows only): serves,", "paste chord: or let"}},
        {"KWin without the grant, with XTEST behind the portal",
         kde,
         true,
         {"XTEST (XWayland windows only): serves X11 windows only",
          "- paste chord: add KWin's grant, a desktop entry in ~/.local/share/applications with "
          "Exec=/opt/pluvo/pluvo-helper",
          "- paste chord: or install and start the desktop's portal",
          "the GlobalShortcuts portal (where the desktop's portal offers it): offered, hears "
          "nothing yet, it hears the shortcut only once it has bound it",
          "- keys: or confirm the shortcut portal's dialog when the host sets the shortcut",
          "where the dialog binds no key, bind \"Push to talk\" in the desktop's settings"},
         {"run the desktop's portal with global shortcuts"}},
        {"GNOME's portal, offered before anything is bound",
         gnomeUinput,
         true,
         {"offered, hears nothing yet", "GNOME cannot bind the Super key alone: choose another key",
          "a uinput keyboard (/dev/uinput can be written): serves"},
         {"- paste chord:", "(where the desktop's portal offers it): serves"}},
    };
    for (const Case& c : cases) {
        const std::string report =
            doctorReport(c.facts, chooseRoutes(c.facts), {}, found(c.shortcutsPortal));
        for (const std::string& text : c.said) {
            EXPECT_NE(report.find(text), std::string::npos) << c.name << ": " << text << "\n"
                                                            << report;
        }
        for (const std::string& text : c.notSaid) {
            EXPECT_EQ(report.find(text), std::string::npos) << c.name << ": " << text << "\n"
                                                            << report;
        }
    }
}
