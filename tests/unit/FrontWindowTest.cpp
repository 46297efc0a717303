// The chain of front-window sources, sway's tree, and the X11 windows that count as in front.
#include "fakes/FakeDesktop.hpp"
#include "wayland/SwayWindows.hpp"
#include "x11/EwmhWindows.hpp"

#include <cstring>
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

TEST(ApplicationWindow, OnlyAManagedNamedWindowThatHoldsTheFocusIsInFront) {
    using helper::x11::ActiveWindow;
    auto window = [](bool overrideRedirect, bool managed, std::optional<std::int32_t> pid,
                     std::optional<std::string> instance, std::optional<std::string> className) {
        ActiveWindow w;
        w.window = 0x600001;
        w.overrideRedirect = overrideRedirect;
        w.managed = managed;
        w.processId = pid;
        w.instanceName = std::move(instance);
        w.className = std::move(className);
        return w;
    };
    struct Case {
        const char* what;
        ActiveWindow window;
        bool holdsFocus;
        bool counts;
    };
    const Case cases[] = {
        {"xterm", window(false, true, 4242, "xterm", "XTerm"), true, true},
        {"a window that names its process only", window(false, true, 4242, {}, {}), true, true},
        {"a window that names its class only", window(false, true, {}, {}, "Emacs"), true, true},
        {"a window that names its instance only", window(false, true, {}, "emacs", {}), true, true},
        {"mutter 48's 1x1 override-redirect window at -100,-100, which holds the X focus",
         window(true, false, {}, {}, {}), true, false},
        {"a window of the window manager's own that it manages, unnamed",
         window(false, true, {}, {}, {}), true, false},
        {"an application's window left named after the focus went to a Wayland window",
         window(false, true, 4242, "xterm", "XTerm"), false, false},
        {"an application's override-redirect popup", window(true, false, 4242, "xterm", "XTerm"),
         true, false},
        {"a named window the window manager does not manage (yet)",
         window(false, false, 4242, "xterm", "XTerm"), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helper::x11::isApplicationWindow(helper::x11::factsOf(c.window, c.holdsFocus)),
                  c.counts)
            << c.what;
    }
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

namespace {

// One IPC message as sway writes it.
std::string ipcMessage(std::uint32_t type, const std::string& payload) {
    std::string message = "i3-ipc";
    const auto size = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&size), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    return message + payload;
}

std::string windowEvent(const std::string& change, nlohmann::json container) {
    return ipcMessage(0x80000003u,
                      nlohmann::json{{"change", change}, {"container", container}}.dump());
}

} // namespace

// What the event stream says of the focused window: a focus event carries it, anything else
// drops it, and messages may come in any pieces.
TEST(SwayEvents, AFocusEventKeepsItsWindowAndAnyOtherEventDropsIt) {
    const nlohmann::json editor{
        {"focused", true}, {"pid", 4242}, {"app_id", "org.gnome.TextEditor"}};
    helper::wayland::SwayEvents news;
    EXPECT_FALSE(news.kept());

    // A focus event, in two pieces: nothing until it is whole.
    const std::string focus = windowEvent("focus", editor);
    ASSERT_TRUE(news.feed(focus.substr(0, 9)));
    EXPECT_FALSE(news.kept());
    ASSERT_TRUE(news.feed(focus.substr(9)));
    ASSERT_TRUE(news.kept());
    ASSERT_TRUE(*news.kept());
    EXPECT_EQ((*news.kept())->processId, 4242);
    EXPECT_EQ((*news.kept())->appId, "org.gnome.TextEditor");

    std::string deep = editor.dump();
    for (int level = 0; level < 300; ++level) {
        deep = R"({"nodes":[)" + deep + "]}";
    }
    // Each of these may change what is in front or its names.
    const std::string others[] = {
        windowEvent("title", editor),
        windowEvent("close", editor),
        windowEvent("focus", nlohmann::json{{"focused", true}}), // no process: not kept
        ipcMessage(0x80000000u, R"({"change":"focus"})"),        // a workspace
        ipcMessage(0x80000003u, "not json"),
        // a window nested deeper than a parse goes
        ipcMessage(0x80000003u, R"({"change":"focus","container":)" + deep + "}"),
    };
    for (const std::string& other : others) {
        news.keep(std::nullopt);
        ASSERT_TRUE(news.feed(other));
        EXPECT_FALSE(news.kept()) << other.substr(14);
    }

    // Two events in one piece: the last one counts.
    ASSERT_TRUE(news.feed(windowEvent("title", editor) + windowEvent("focus", editor)));
    ASSERT_TRUE(news.kept());

    // A stream that is not IPC, or a message larger than any answer, is broken.
    EXPECT_FALSE(helper::wayland::SwayEvents().feed(std::string(20, 'x')));
    std::string huge = ipcMessage(0x80000003u, "");
    const std::uint32_t tooLarge = (32u << 20) + 1;
    std::memcpy(huge.data() + 6, &tooLarge, 4);
    EXPECT_FALSE(helper::wayland::SwayEvents().feed(huge));
}
