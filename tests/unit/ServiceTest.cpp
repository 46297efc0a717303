// The service over fake ports: each command reaches the port it needs, and the front window
// decides which process may be read and which paste keys are posted.
#include "app/Service.hpp"

#include "fakes/FakeDesktop.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

using namespace pluvo;
using core::FieldStatus;
using core::FrontWindow;

namespace {

struct Rig {
    pluvo::testing::FakeWindows windows;
    pluvo::testing::FakeAccessibility accessibility;
    pluvo::testing::FakeKeySource keys;
    pluvo::testing::FakeClipboard clipboard;
    pluvo::testing::FakeChord chord;
    std::vector<std::string> lines;
    std::vector<std::pair<double, std::function<void()>>> timers;
    double clock = 0;

    helper::app::Service service{
        helper::app::Ports{windows, accessibility, keys, clipboard, chord},
        helper::app::Frame{
            .emit = [this](const core::Event& e) { lines.push_back(core::encodeLine(e)); },
            .after =
                [this](double delay, std::function<void()> work) {
                    timers.emplace_back(clock + delay, work);
                },
            .now = [this] { return clock; },
        },
        nullptr};

    // Runs the timers due within `seconds`, in time order.
    void advance(double seconds) {
        const double end = clock + seconds;
        for (;;) {
            auto next =
                std::min_element(timers.begin(), timers.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            if (next == timers.end() || next->first > end) {
                break;
            }
            clock = next->first;
            auto work = std::move(next->second);
            timers.erase(next);
            work();
        }
        clock = end;
    }

    std::string last() const { return lines.empty() ? "" : lines.back(); }
};

FrontWindow windowOf(std::int32_t pid) {
    FrontWindow w;
    w.processId = pid;
    return w;
}

} // namespace

TEST(Service, OnlyTheProcessInFrontIsRead) {
    struct Case {
        const char* name;
        std::optional<FrontWindow> front;
        const char* line;
        std::string expected;
    } cases[] = {
        {"nothing in front", std::nullopt, R"({"command":"readField","id":"r","processId":42})",
         R"({"event":"field","id":"r","status":"otherApp"})"},
        {"another process", windowOf(7), R"({"command":"readField","id":"r","processId":42})",
         R"({"event":"field","id":"r","status":"otherApp"})"},
        {"a front window with no process", FrontWindow{},
         R"({"command":"readField","id":"r","processId":42})",
         R"({"event":"field","id":"r","status":"otherApp"})"},
        {"beyond 32 bits names no process", windowOf(42),
         R"({"command":"readField","id":"r","processId":4294967338})",
         R"({"event":"field","id":"r","status":"otherApp"})"},
        {"the front process", windowOf(42), R"({"command":"readField","id":"r","processId":42})",
         R"({"after":"b","before":"a","event":"field","id":"r","status":"read"})"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.windows.front = c.front;
        rig.accessibility.reading = {.status = FieldStatus::read, .before = "a", .after = "b"};
        rig.service.handle(c.line);
        EXPECT_EQ(rig.last(), c.expected) << c.name;
        EXPECT_EQ(rig.accessibility.readFor.size(), c.expected.find("read\"") != std::string::npos)
            << c.name;
    }
}

TEST(Service, FrontAppNamesTheWindowFromWhatItsSourceKnows) {
    Rig rig;
    rig.service.handle(R"({"command":"frontApp","id":"f"})");
    EXPECT_EQ(rig.last(), R"({"event":"frontApp","id":"f"})") << "nothing in front";

    // A Wayland window whose app id names no installed entry: the app id stands for both.
    FrontWindow wayland = windowOf(42);
    wayland.appId = "org.example.NotInstalled";
    wayland.origin = FrontWindow::Origin::compositor;
    rig.windows.front = wayland;
    rig.accessibility.siteHost = "example.org";
    rig.service.handle(R"({"command":"frontApp","id":"f"})");
    EXPECT_EQ(rig.last(),
              R"({"bundleId":"org.example.NotInstalled","event":"frontApp","id":"f",)"
              R"("name":"org.example.NotInstalled","processId":42,"site":"example.org"})");

    // An X11 window without a process: its class, and no site (nothing to read it from).
    FrontWindow x11;
    x11.className = "Xterm-lookalike";
    x11.appId = "ignored.when.a.class.is.known";
    rig.windows.front = x11;
    rig.service.handle(R"({"command":"frontApp","id":"f"})");
    EXPECT_EQ(rig.last(), R"({"bundleId":"Xterm-lookalike","event":"frontApp","id":"f",)"
                          R"("name":"Xterm-lookalike"})");
}

// An answer is due `answerLimit` after its command: the field and the site get what the front
// window's source left of it, less what writing the answer takes.
TEST(Service, ReadingsGetWhatIsLeftOfTheAnswersTime) {
    using helper::app::answerLimit;
    using helper::app::answerReserve;
    Rig rig;
    rig.windows.front = windowOf(42);
    rig.windows.whileAsked = [&] { rig.clock += 0.4; };
    rig.service.handle(R"({"command":"readField","id":"r","processId":42})");
    rig.service.handle(R"({"command":"frontApp","id":"f"})");
    ASSERT_EQ(rig.accessibility.readingLimits.size(), 1u);
    ASSERT_EQ(rig.accessibility.siteLimits.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.accessibility.readingLimits[0], answerLimit - answerReserve - 0.4);
    EXPECT_DOUBLE_EQ(rig.accessibility.siteLimits[0], answerLimit - answerReserve - 0.4);

    // A source that took all the time: nothing more is asked, and the answers come at once.
    rig.windows.whileAsked = [&] { rig.clock += answerLimit; };
    rig.service.handle(R"({"command":"readField","id":"r","processId":42})");
    EXPECT_EQ(rig.last(), R"({"event":"field","id":"r","status":"unreadable"})");
    rig.service.handle(R"({"command":"frontApp","id":"f"})");
    EXPECT_EQ(rig.accessibility.readingLimits.size(), 1u);
    EXPECT_EQ(rig.accessibility.siteLimits.size(), 1u);
}

TEST(Service, PermissionsComeFromThePortsAndThePromptGoesToAccessibility) {
    Rig rig;
    rig.keys.on = false;
    rig.service.handle(R"({"command":"permissions","prompt":true})");
    EXPECT_TRUE(rig.accessibility.prompted);
    EXPECT_EQ(rig.last(),
              R"({"accessibility":true,"event":"permissions","listen":false,"post":true})");
}

TEST(Service, PostIsTrueOnlyForAKeystrokeThatReachesWhicheverWindowIsInFront) {
    struct Case {
        const char* name;
        bool canPost;
        bool everyWindow;
        bool post;
    } cases[] = {
        {"a keystroke that reaches every window", true, true, true},
        {"XTEST alone beside a Wayland compositor", true, false, false},
        {"no keystroke at all", false, true, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.chord.on = c.canPost;
        rig.chord.everyWindow = c.everyWindow;
        rig.service.handle(R"({"command":"permissions"})");
        EXPECT_EQ(rig.last(), std::string(R"({"accessibility":true,"event":"permissions",)") +
                                  R"("listen":true,"post":)" + (c.post ? "true" : "false") + "}")
            << c.name;
    }

    // The keystroke that reaches X11 windows alone is still sent: an X11 window in front takes
    // the paste.
    Rig rig;
    rig.chord.everyWindow = false;
    rig.chord.onPost = [&] { rig.clipboard.memory.read(core::pasteboardTypeString); };
    rig.windows.front = windowOf(9);
    rig.service.handle(R"({"command":"paste","id":"p","text":"hi","mode":"paste"})");
    rig.advance(1.0);
    EXPECT_EQ(rig.chord.posted.size(), 1u);
    ASSERT_FALSE(rig.lines.empty());
    EXPECT_NE(rig.lines[0].find(R"("result":"read")"), std::string::npos) << rig.lines[0];
}

TEST(Service, TheChordFollowsTheWindowInFront) {
    Rig rig;
    rig.chord.onPost = [&] { rig.clipboard.memory.read(core::pasteboardTypeString); };
    FrontWindow foot = windowOf(5);
    foot.appId = "foot";
    rig.windows.front = foot;
    rig.service.handle(R"({"command":"paste","id":"p1","text":"hi","mode":"copy"})");
    rig.service.handle(R"({"command":"paste","id":"p2","text":"hi","mode":"paste"})");
    rig.advance(1.0);
    rig.windows.front.reset();
    rig.service.handle(R"({"command":"paste","id":"p3","text":"hi","mode":"keep"})");
    rig.advance(1.0);
    EXPECT_EQ(rig.chord.posted,
              (std::vector{core::ChordKeys::controlShiftV, core::ChordKeys::controlV}));
    ASSERT_EQ(rig.lines.size(), 3u);
    EXPECT_NE(rig.lines[1].find(R"("id":"p2","readMs":)"), std::string::npos) << rig.lines[1];
}

TEST(Service, AFocusedTerminalOfNoKnownNameTakesTheTerminalKeys) {
    Rig rig;
    rig.chord.onPost = [&] { rig.clipboard.memory.read(core::pasteboardTypeString); };
    FrontWindow unknown = windowOf(7);
    unknown.className = "PlainWindow";
    rig.windows.front = unknown;
    rig.accessibility.role = "terminal";
    rig.service.handle(R"({"command":"paste","id":"p1","text":"hi","mode":"paste"})");
    rig.advance(1.0);
    rig.accessibility.role = "text";
    rig.service.handle(R"({"command":"paste","id":"p2","text":"hi","mode":"paste"})");
    rig.advance(1.0);
    // A window whose name chooses the keys is not asked about.
    FrontWindow emacs = windowOf(8);
    emacs.className = "Emacs";
    rig.windows.front = emacs;
    rig.service.handle(R"({"command":"paste","id":"p3","text":"hi","mode":"paste"})");
    rig.advance(1.0);
    EXPECT_EQ(rig.chord.posted,
              (std::vector{core::ChordKeys::controlShiftV, core::ChordKeys::controlV,
                           core::ChordKeys::shiftInsert}));
    EXPECT_EQ(rig.accessibility.roleFor, (std::vector<std::int32_t>{7, 7}))
        << "asked once per paste, for the front process only";
}

TEST(Service, KeysOfTheSourceDriveTheShortcut) {
    Rig rig;
    constexpr std::uint32_t ralt = 108, lalt = 64;
    rig.keys.keys[ralt] = {"RALT", XKB_KEY_ISO_Level3_Shift};
    rig.keys.keys[lalt] = {"LALT", XKB_KEY_Alt_L};
    rig.service.handle(R"({"command":"configure","shortcut":"rightOption","holdGlobe":false})");
    ASSERT_TRUE(rig.keys.sink) << "a configured shortcut starts the source";
    rig.keys.press(lalt);
    rig.keys.release(lalt);
    EXPECT_TRUE(rig.lines.empty()) << "the left twin is not the shortcut";
    rig.keys.press(ralt);
    rig.keys.release(ralt);
    EXPECT_EQ(rig.lines, (std::vector<std::string>{R"({"event":"key","state":"down"})",
                                                   R"({"event":"key","state":"up"})"}));
    rig.service.handle(R"({"command":"configure","holdGlobe":false})");
    EXPECT_FALSE(rig.keys.sink) << "no shortcut: the source stops";
}

TEST(Service, StopHandsTheClipboardOver) {
    Rig rig;
    rig.service.stop();
    EXPECT_EQ(rig.clipboard.handedOver, 1);
}

TEST(Service, TheHeldKeyCheckRunsOnTheFramesClock) {
    Rig rig;
    constexpr std::uint32_t ralt = 108;
    rig.keys.keys[ralt] = {"RALT", XKB_KEY_ISO_Level3_Shift};
    rig.service.handle(R"({"command":"configure","shortcut":"rightOption","holdGlobe":false})");
    rig.keys.held = {ralt};
    rig.keys.press(ralt);
    ASSERT_EQ(rig.lines, std::vector<std::string>{R"({"event":"key","state":"down"})"});
    // Held on: each look finds the key down.
    rig.advance(3.5);
    EXPECT_EQ(rig.lines.size(), 1u);
    // Its release never arrives: the next look lets the shortcut go, once.
    rig.keys.held.clear();
    rig.advance(1.0);
    EXPECT_EQ(rig.last(), R"({"event":"key","state":"up"})");
    rig.advance(5.0);
    EXPECT_EQ(rig.lines.size(), 2u);
    EXPECT_TRUE(rig.timers.empty()) << "no look while the shortcut is up";
}
