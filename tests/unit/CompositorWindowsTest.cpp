// The window in front as the compositors' own lists name it: Hyprland's and niri's answers on
// their sockets (bounded in time, size and depth against a compositor that stalls, floods or
// nests), the toplevel list's activated toplevel, and the accessibility bus's frame taken as
// the same window.
#include "apps/WindowProcess.hpp"
#include "fakes/UnixListener.hpp"
#include "wayland/CompositorSockets.hpp"
#include "wayland/ForeignToplevels.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pluvo::helper;
using pluvo::core::FrontWindow;
using Kind = wayland::CompositorSocketWindows::Kind;

namespace {

FrontWindow window(std::optional<std::int32_t> pid, std::optional<std::string> appId,
                   std::optional<std::string> title, std::optional<std::string> className = {}) {
    FrontWindow w;
    w.origin = FrontWindow::Origin::compositor;
    w.processId = pid;
    w.appId = std::move(appId);
    w.title = std::move(title);
    w.className = std::move(className);
    return w;
}

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A compositor's socket under a directory of its own, removed with it; `serve` answers each
// connection in turn on a thread of its own.
class StandIn {
public:
    using Serve = std::function<void(int connection)>;

    explicit StandIn(Serve serve) : socket_("pluvo-compositor-", 8) {
        thread_ = std::thread([this, serve = std::move(serve)] {
            for (;;) {
                UniqueFd connection(accept(socket_.fd(), nullptr, nullptr));
                if (!connection || stop_) {
                    return;
                }
                serve(connection.get());
            }
        });
    }
    ~StandIn() {
        stop_ = true;
        shutdown(socket_.fd(), SHUT_RDWR);
        thread_.join();
    }
    const std::string& path() const { return socket_.path(); }

private:
    pluvo::test::UnixListener socket_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Reads the request: up to a line break, or to the end of what the client sends.
std::string request(int connection) {
    std::string text;
    char c = 0;
    while (read(connection, &c, 1) == 1) {
        text.push_back(c);
        if (c == '\n') {
            break;
        }
    }
    return text;
}

void write(int connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

TEST(CompositorSockets, HyprlandsActiveWindowIsReadFromItsAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<FrontWindow> front;
    };
    const Case cases[] = {
        {"a Wayland window",
         R"({"address":"0x5581","mapped":true,"class":"kitty","title":"~","initialClass":"kitty",
             "pid":4242,"xwayland":false,"workspace":{"id":1,"name":"1"}})",
         window(4242, "kitty", "~")},
        {"an XWayland window", R"({"class":"XTerm","title":"xterm","pid":77,"xwayland":true})",
         window(77, std::nullopt, "xterm", "XTerm")},
        {"no window active", "{}", std::nullopt},
        {"no pid", R"({"class":"foot","title":"t"})", window(std::nullopt, "foot", "t")},
        {"a pid out of range", R"({"class":"foot","pid":4294967296})",
         window(std::nullopt, "foot", std::nullopt)},
        {"a pid of 0", R"({"class":"foot","pid":0})", window(std::nullopt, "foot", std::nullopt)},
        {"wrong types", R"({"class":7,"title":["x"],"pid":"12","xwayland":"yes"})", std::nullopt},
        {"empty names", R"({"class":"","title":"","pid":5})",
         window(5, std::nullopt, std::nullopt)},
        {"not an object", R"(["kitty"])", std::nullopt},
        {"Hyprland's text form", "Invalid", std::nullopt},
    };
    for (const Case& c : cases) {
        nlohmann::json parsed = nlohmann::json::parse(c.answer, nullptr, false);
        EXPECT_EQ(wayland::hyprlandWindowIn(parsed), c.front) << c.name;
    }
}

TEST(CompositorSockets, NirisFocusedWindowIsReadFromItsReply) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<FrontWindow> front;
    };
    const Case cases[] = {
        {"a window",
         R"({"Ok":{"FocusedWindow":{"id":12,"title":"~","app_id":"Alacritty","pid":31,
             "workspace_id":1,"is_focused":true,"is_floating":false}}})",
         window(31, "Alacritty", "~")},
        {"no window focused", R"({"Ok":{"FocusedWindow":null}})", std::nullopt},
        {"a window without pid", R"({"Ok":{"FocusedWindow":{"app_id":"foot","pid":null}}})",
         window(std::nullopt, "foot", std::nullopt)},
        {"a window without names", R"({"Ok":{"FocusedWindow":{"id":3}}})", std::nullopt},
        {"an error", R"({"Err":"unknown request"})", std::nullopt},
        {"another answer", R"({"Ok":{"FocusedOutput":{"name":"DP-1"}}})", std::nullopt},
        {"wrong types", R"({"Ok":{"FocusedWindow":{"app_id":1,"pid":-4,"title":{}}}})",
         std::nullopt},
        {"not an object", R"("FocusedWindow")", std::nullopt},
    };
    for (const Case& c : cases) {
        nlohmann::json parsed = nlohmann::json::parse(c.reply, nullptr, false);
        EXPECT_EQ(wayland::niriWindowIn(parsed), c.front) << c.name;
    }
}

TEST(CompositorSockets, HyprlandsSocketIsUnderTheRuntimeDirectory) {
    EXPECT_EQ(wayland::hyprlandSocketPath("/run/user/1000", "abc_1_2"),
              "/run/user/1000/hypr/abc_1_2/.socket.sock");
    EXPECT_EQ(wayland::hyprlandSocketPath("/run/user/1000", std::nullopt), std::nullopt);
}

// Each compositor is asked as its documentation says, and its answer is taken whole within the
// deadline, the size limit and the depth limit, or not at all.
TEST(CompositorSockets, AnAnswerIsTakenWithinItsDeadlineSizeAndDepth) {
    enum class Behaviour { answer, stall, flood, nest, cut };
    struct Case {
        const char* name;
        Kind kind;
        Behaviour behaviour;
        std::optional<FrontWindow> front;
        bool waits; // till the deadline
    };
    const std::string hyprland = R"({"class":"kitty","title":"~","pid":4242,"xwayland":false})";
    const std::string niri = R"({"Ok":{"FocusedWindow":{"app_id":"foot","title":"~","pid":9}}})";
    const Case cases[] = {
        {"Hyprland answers", Kind::hyprland, Behaviour::answer, window(4242, "kitty", "~"), false},
        {"niri answers", Kind::niri, Behaviour::answer, window(9, "foot", "~"), false},
        {"Hyprland stalls", Kind::hyprland, Behaviour::stall, std::nullopt, true},
        {"niri stalls", Kind::niri, Behaviour::stall, std::nullopt, true},
        {"Hyprland floods", Kind::hyprland, Behaviour::flood, std::nullopt, false},
        {"niri floods", Kind::niri, Behaviour::flood, std::nullopt, false},
        {"Hyprland nests", Kind::hyprland, Behaviour::nest, std::nullopt, false},
        {"niri nests", Kind::niri, Behaviour::nest, std::nullopt, false},
        {"niri's line cut short", Kind::niri, Behaviour::cut, std::nullopt, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        StandIn compositor([&](int connection) {
            asked.push_back(request(connection));
            const std::string& answer = c.kind == Kind::hyprland ? hyprland : niri;
            const std::string ending = c.kind == Kind::niri ? "\n" : "";
            switch (c.behaviour) {
            case Behaviour::answer:
                write(connection, answer + ending);
                // niri keeps the connection for more requests; Hyprland closes it.
                if (c.kind == Kind::niri) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
                break;
            case Behaviour::stall:
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                break;
            case Behaviour::flood: {
                const std::string block(65536, ' ');
                for (int i = 0; i < 64; ++i) { // 4 MiB of white space, no end
                    write(connection, block);
                }
                break;
            }
            case Behaviour::nest:
                write(connection, nested(100000) + ending);
                break;
            case Behaviour::cut:
                write(connection, answer.substr(0, 20));
                break;
            }
        });
        wayland::CompositorSocketWindows windows(c.kind, compositor.path());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(windows.frontWindow(), c.front) << c.name;
        const double took = secondsSince(start);
        EXPECT_LT(took, 1.0) << c.name;
        if (c.waits) {
            EXPECT_GE(took, 0.2) << c.name << ": waits till the deadline";
            // A compositor that did not answer in time is left alone for a while.
            const auto again = std::chrono::steady_clock::now();
            EXPECT_EQ(windows.frontWindow(), std::nullopt) << c.name;
            EXPECT_LT(secondsSince(again), 0.1) << c.name << ": not asked again at once";
        }
        ASSERT_FALSE(asked.empty()) << c.name;
        EXPECT_EQ(asked.front(),
                  c.kind == Kind::hyprland ? "j/activewindow" : "\"FocusedWindow\"\n")
            << c.name;
    }
}

TEST(CompositorSockets, NoSocketThereIsNoWindow) {
    wayland::CompositorSocketWindows hyprland(Kind::hyprland, "/nonexistent/.socket.sock");
    EXPECT_EQ(hyprland.frontWindow(), std::nullopt);
    wayland::CompositorSocketWindows niri(Kind::niri, std::string(200, 'x'));
    EXPECT_EQ(niri.frontWindow(), std::nullopt);
}

TEST(ForeignToplevels, TheStateArrayTellsActivated) {
    auto states = [](std::vector<std::uint32_t> values) { return values; };
    struct Case {
        const char* name;
        std::vector<std::uint32_t> states;
        std::size_t bytes; // as the compositor sent them
        bool activated;
    };
    const Case cases[] = {
        {"none", states({}), 0, false},
        {"activated", states({2}), 4, true},
        {"maximized and activated", states({0, 2}), 8, true},
        {"maximized, minimized, fullscreen", states({0, 1, 3}), 12, false},
        {"a state of a newer version", states({7, 2}), 8, true},
        {"activated cut short", states({2}), 3, false},
        {"a trailing partial state", states({0, 2}), 7, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wayland::activatedIn(c.states.data(), c.bytes), c.activated) << c.name;
    }
    EXPECT_FALSE(wayland::activatedIn(nullptr, 8));
}

TEST(ForeignToplevels, EventsCountAtDoneAndTheToplevelActivatedLastIsInFront) {
    wayland::Toplevel editor, terminal;
    std::uint64_t sequence = 0;
    editor.appId("org.gnome.TextEditor");
    editor.title("notes");
    editor.activated(true);
    EXPECT_EQ(editor.current(), wayland::Toplevel::State{}) << "nothing counts before done";
    editor.done(++sequence);
    EXPECT_EQ(editor.current(), (wayland::Toplevel::State{"org.gnome.TextEditor", "notes", true}));

    terminal.appId("foot");
    terminal.title("");
    terminal.done(++sequence);
    EXPECT_EQ(terminal.current().title, std::nullopt) << "an empty title is none";
    EXPECT_EQ(wayland::activeToplevel({&editor, &terminal}), &editor);

    // The terminal is activated before the editor says it no longer is (two seats, or events
    // in that order): the one activated last is in front.
    terminal.activated(true);
    terminal.done(++sequence);
    EXPECT_EQ(wayland::activeToplevel({&editor, &terminal}), &terminal);
    editor.title("notes*");
    editor.done(++sequence);
    EXPECT_EQ(wayland::activeToplevel({&editor, &terminal}), &terminal)
        << "a new title is no new activation";
    terminal.close();
    EXPECT_EQ(wayland::activeToplevel({&editor, &terminal}), &editor);
    editor.activated(false);
    editor.done(++sequence);
    EXPECT_EQ(wayland::activeToplevel({&editor, &terminal}), nullptr);
    EXPECT_EQ(wayland::activeToplevel({}), nullptr);
}

TEST(WindowProcess, TheActiveFrameIsTheToplevelsWhereTitleOrNameAgree) {
    auto frame = [](std::optional<std::string> title, std::optional<std::string> appId,
                    std::optional<std::string> desktopId = {}) {
        FrontWindow w;
        w.origin = FrontWindow::Origin::accessibility;
        w.processId = 99;
        w.title = std::move(title);
        w.appId = std::move(appId);
        w.desktopId = std::move(desktopId);
        return w;
    };
    struct Case {
        const char* name;
        FrontWindow toplevel, frame;
        bool same;
    };
    const Case cases[] = {
        {"the same title", window(std::nullopt, "org.pluvo.Fields", "Pluvo fields"),
         frame("Pluvo fields", "gtk_fields.py"), true},
        {"the application's bus id", window(std::nullopt, "org.pluvo.Fields4", "Other"),
         frame("Pluvo fields", "pluvo-fields4", "org.pluvo.Fields4"), true},
        {"the application's name in another case", window(std::nullopt, "KWrite", "doc"),
         frame("doc — KWrite", "kwrite"), true},
        {"a terminal in front of a frame still active", window(std::nullopt, "foot", "~"),
         frame("Pluvo fields", "gtk_fields.py", "org.pluvo.Fields"), false},
        {"no names", window(std::nullopt, std::nullopt, std::nullopt), frame(std::nullopt, {}),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apps::sameWindow(c.toplevel, c.frame), c.same) << c.name;
    }
}

namespace {

struct FakeFrames final : pluvo::core::WindowSource {
    std::optional<FrontWindow> front;
    int asked = 0;
    std::optional<FrontWindow> frontWindow() override {
        ++asked;
        return front;
    }
};

} // namespace

TEST(WindowProcess, AProcessIsTakenFromTheSameWindowsFrameAndNeverGuessed) {
    FakeFrames frames;
    apps::WindowProcess process({}, &frames);
    FrontWindow fields = window(std::nullopt, "org.pluvo.Fields", "Pluvo fields");
    FrontWindow terminal = window(std::nullopt, "foot", "~");

    EXPECT_EQ(process.of(fields), std::nullopt) << "no active frame";
    FrontWindow frame;
    frame.origin = FrontWindow::Origin::accessibility;
    frame.processId = 4242;
    frame.title = "Pluvo fields";
    frames.front = frame;
    EXPECT_EQ(process.of(fields), 4242);
    EXPECT_EQ(process.of(terminal), std::nullopt) << "another window's frame";
    frames.front->processId.reset();
    EXPECT_EQ(process.of(fields), std::nullopt);
    // No session bus: the app id is not asked there.
    EXPECT_EQ(apps::busOwnerOf(nullptr, "org.pluvo.Fields"), std::nullopt);
}
