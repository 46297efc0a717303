// The chain of front-window sources and sway's tree.
#include "fakes/FakeDesktop.hpp"
#include "wayland/SwayWindows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pluvo;
using core::FrontWindow;

TEST(WindowChain, TheFirstSourceThatAnswersWins) {
    pluvo::testing::FakeWindows x11, compositor, accessibility;
    core::WindowChain chain({&x11, &compositor, &accessibility});
    EXPECT_EQ(chain.frontWindow(), std::nullopt);
    EXPECT_EQ(accessibility.asked, 1) << "every source is asked while none answers";

    FrontWindow fromCompositor;
    fromCompositor.processId = 2;
    compositor.front = fromCompositor;
    FrontWindow fromAccessibility;
    fromAccessibility.processId = 3;
    accessibility.front = fromAccessibility;
    EXPECT_EQ(chain.frontWindow(), fromCompositor);
    EXPECT_EQ(accessibility.asked, 1) << "a later source is not asked once one answered";

    FrontWindow fromX11;
    fromX11.processId = 1;
    x11.front = fromX11;
    EXPECT_EQ(chain.frontWindow(), fromX11);
}

TEST(SwayTree, TheFocusedWindowAnywhereInTheTree) {
    auto tree = [](nlohmann::json window) {
        return nlohmann::json{{"type", "root"},
                              {"nodes",
                               {{{"type", "output"},
                                 {"nodes",
                                  {{{"type", "workspace"},
                                    {"focused", false},
                                    {"nodes", {{{"type", "con"}, {"focused", false}, {"pid", 1}}}},
                                    {"floating_nodes", {window}}}}}}}}};
    };
    FrontWindow native;
    native.origin = FrontWindow::Origin::compositor;
    native.processId = 4242;
    native.appId = "org.gnome.TextEditor";
    native.title = "Notes";
    EXPECT_EQ(helper::wayland::focusedWindowIn(tree({{"focused", true},
                                                     {"pid", 4242},
                                                     {"app_id", "org.gnome.TextEditor"},
                                                     {"name", "Notes"}})),
              native);

    FrontWindow xwayland;
    xwayland.origin = FrontWindow::Origin::compositor;
    xwayland.processId = 77;
    xwayland.className = "Gedit";
    xwayland.instanceName = "gedit";
    EXPECT_EQ(helper::wayland::focusedWindowIn(
                  tree({{"focused", true},
                        {"pid", 77},
                        {"app_id", nullptr},
                        {"window_properties", {{"class", "Gedit"}, {"instance", "gedit"}}}})),
              xwayland);

    // An empty workspace has the focus: no window is in front.
    EXPECT_EQ(helper::wayland::focusedWindowIn(
                  nlohmann::json{{"focused", true}, {"nodes", nlohmann::json::array()}}),
              std::nullopt);
    // Odd shapes name nothing rather than fail.
    EXPECT_EQ(helper::wayland::focusedWindowIn(nlohmann::json{{"nodes", "not a list"}}),
              std::nullopt);
    auto odd = helper::wayland::focusedWindowIn(tree({{"focused", true}, {"pid", 1LL << 40}}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->processId, std::nullopt) << "no process id beyond 32 bits";
}
