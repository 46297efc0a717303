#include "kde/KwinScriptWindows.hpp"
#include "kde/PlasmaWindows.hpp"

#include <gtest/gtest.h>

using pluvo::core::FrontWindow;
using namespace pluvo::helper;

TEST(KwinScript, ReportsNameTheActiveWindow) {
    auto window = kde::windowOfReport(
        R"({"pid":4242,"desktopFile":"org.kde.kwrite","resourceClass":"kwrite",)"
        R"("resourceName":"kwrite","caption":"notes.txt — KWrite"})");
    ASSERT_TRUE(window && *window);
    const FrontWindow& front = **window;
    EXPECT_EQ(front.origin, FrontWindow::Origin::compositor);
    EXPECT_EQ(front.processId, 4242);
    EXPECT_EQ(front.desktopId, "org.kde.kwrite");
    EXPECT_EQ(front.className, "kwrite");
    EXPECT_EQ(front.instanceName, std::nullopt) << "a Wayland window's is its program's name";
    EXPECT_EQ(front.title, "notes.txt — KWrite");

    // No window active.
    auto none = kde::windowOfReport("{}");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // What is missing, empty or of another type is left out; the window still counts.
    auto sparse = kde::windowOfReport(R"({"pid":0,"desktopFile":"","resourceClass":7})");
    ASSERT_TRUE(sparse && *sparse);
    EXPECT_EQ((*sparse)->processId, std::nullopt);
    EXPECT_EQ((*sparse)->desktopId, std::nullopt);
    EXPECT_EQ((*sparse)->className, std::nullopt);
    auto huge = kde::windowOfReport(R"({"pid":99999999999})");
    ASSERT_TRUE(huge && *huge);
    EXPECT_EQ((*huge)->processId, std::nullopt);

    // A report that cannot be read changes nothing.
    for (const char* bad : {"", "[]", "not json", "{\"pid\":", "null"}) {
        EXPECT_FALSE(kde::windowOfReport(bad)) << bad;
    }
    EXPECT_FALSE(kde::windowOfReport("{\"caption\":\"" + std::string(70000, 'x') + "\"}"));
}

TEST(KwinScript, CallsBackTheHelpersOwnConnection) {
    const std::string script = kde::activeWindowScript(":1.42");
    EXPECT_NE(script.find("var helper = \":1.42\";"), std::string::npos);
    EXPECT_NE(script.find(kde::scriptReportPath), std::string::npos);
    EXPECT_NE(script.find(kde::scriptReportInterface), std::string::npos);
    // Both KWin 5's and KWin 6's names of the active window.
    for (const char* name : {"workspace.windowActivated", "workspace.clientActivated",
                             "workspace.activeWindow", "workspace.activeClient"}) {
        EXPECT_NE(script.find(name), std::string::npos) << name;
    }
}

TEST(PlasmaWindows, AWindowIsNamedByWhatKWinTold) {
    kde::PlasmaWindow window;
    window.processId = 77;
    window.appId = "org.kde.konsole";
    window.title = "~ : bash";
    const FrontWindow front = kde::frontWindowOf(window);
    EXPECT_EQ(front.origin, FrontWindow::Origin::compositor);
    EXPECT_EQ(front.processId, 77);
    EXPECT_EQ(front.appId, "org.kde.konsole");
    EXPECT_EQ(front.title, "~ : bash");
}

TEST(PlasmaWindows, AnXWaylandWindowTheListNamesIsToldByTheX11WindowManager) {
    // The list's active window, as KWin tells an X11 window (resource name in lower case) or a
    // Wayland one.
    kde::PlasmaWindow xterm;
    xterm.processId = 500;
    xterm.appId = "xterm";
    xterm.resourceName = "xterm";
    xterm.title = "~";
    kde::PlasmaWindow listedWithoutProcess = xterm;
    listedWithoutProcess.processId.reset();
    kde::PlasmaWindow gtk;
    gtk.processId = 600;
    gtk.appId = "org.gnome.TextEditor";
    gtk.resourceName = "gnome-text-editor";

    FrontWindow xtermX11;
    xtermX11.processId = 500;
    xtermX11.instanceName = "xterm";
    xtermX11.className = "XTerm";
    FrontWindow withoutProcess = xtermX11;
    withoutProcess.processId.reset();
    FrontWindow otherInstance = withoutProcess;
    otherInstance.instanceName = "uxterm";
    // What XWayland names while a Wayland window is active on KWin 6.7: no class, no process.
    const FrontWindow hidden;
    FrontWindow otherProcess = xtermX11;
    otherProcess.processId = 501;

    struct Row {
        const char* name;
        const kde::PlasmaWindow& listed;
        std::optional<FrontWindow> x11;
        bool fromX11;
    };
    const Row rows[] = {
        {"the same process", xterm, xtermX11, true},
        {"no process on X11, the same instance", xterm, withoutProcess, true},
        {"the instance in another case", xterm,
         [&] {
             FrontWindow w = withoutProcess;
             w.instanceName = "XTerm";
             return w;
         }(),
         true},
        {"no process on X11, another instance", xterm, otherInstance, false},
        {"another process", xterm, otherProcess, false},
        {"no process in the list, one on X11", listedWithoutProcess, xtermX11, false},
        {"a Wayland window active, XWayland's hidden window", gtk, hidden, false},
        {"a Wayland window active, a stale X11 window", gtk, xtermX11, false},
        {"nothing active on X11", xterm, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FrontWindow front = kde::frontWindowOf(row.listed, row.x11);
        if (row.fromX11) {
            EXPECT_EQ(front.origin, FrontWindow::Origin::x11);
            EXPECT_EQ(front.className, "XTerm");
            // What the X11 window does not tell, the list does.
            EXPECT_EQ(front.processId, row.listed.processId);
            EXPECT_EQ(front.title, "~");
        } else {
            EXPECT_EQ(front, kde::frontWindowOf(row.listed));
        }
    }
}
