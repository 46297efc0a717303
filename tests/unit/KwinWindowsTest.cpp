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
