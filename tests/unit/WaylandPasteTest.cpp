// The pure parts of pasting on Wayland: who holds a pipe, the types offered and how each is
// answered, and the key events of the chord on a keyboard of the helper's own.
#include "evdev/UinputChord.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/Paster.hpp"
#include "wayland/DataControl.hpp"
#include "wayland/PipeReaders.hpp"
#include "wayland/WaylandClipboard.hpp"
#include "xkb/ChordSteps.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pluvo::helper;
using pluvo::core::ChordKeys;
using xkb::ChordStep;

namespace {

// -- who holds a pipe ---------------------------------------------------------------------------

class FakeProc : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("pluvo-proc-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Process `pid` with the open files `links` (fd number → link text) and command `comm`.
    void process(const std::string& pid, std::vector<std::pair<int, std::string>> links,
                 const std::string& comm = "app") {
        fs::create_directories(root_ / pid / "fd");
        for (const auto& [fd, target] : links) {
            fs::create_symlink(target, root_ / pid / "fd" / std::to_string(fd));
        }
        std::ofstream(root_ / pid / "comm") << comm << "\n";
    }
    std::string root() const { return root_.string(); }

private:
    fs::path root_;
};

TEST_F(FakeProc, FindsEveryHolderOfThePipeButThoseSkipped) {
    process("100", {{0, "/dev/null"}, {3, "pipe:[555]"}});
    process("200", {{7, "pipe:[555]"}}, "sway");
    process("300", {{0, "socket:[555]"}, {1, "pipe:[5555]"}, {2, "pipe:[55]"}});
    process("400", {{9, "pipe:[555]"}}, "Xwayland");
    process("self", {{3, "pipe:[555]"}}); // not a process id
    process("12x", {{3, "pipe:[555]"}});
    fs::create_directories(fs::path(root()) / "500"); // no fd directory: another user's

    EXPECT_EQ(wayland::pipeHolders(root(), 555, {}), (std::vector<pid_t>{100, 200, 400}));
    EXPECT_EQ(wayland::pipeHolders(root(), 555, {200, 999}), (std::vector<pid_t>{100, 400}));
    EXPECT_TRUE(wayland::pipeHolders(root(), 5, {}).empty());
    EXPECT_TRUE(wayland::pipeHolders(root() + "/missing", 555, {}).empty());

    EXPECT_TRUE(wayland::holdsPipe(root(), 100, 555));
    EXPECT_FALSE(wayland::holdsPipe(root(), 300, 555)) << "a socket and other pipes are not it";
    EXPECT_FALSE(wayland::holdsPipe(root(), 500, 555));
    EXPECT_FALSE(wayland::holdsPipe(root(), 600, 555));

    EXPECT_EQ(wayland::commandOf(root(), 400), "Xwayland");
    EXPECT_EQ(wayland::commandOf(root(), 600), "");
}

TEST(PipeReaders, TheRealProcFindsThisProcessHoldingItsPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::optional<ino_t> inode = wayland::pipeInode(fds[1]);
    ASSERT_TRUE(inode);
    EXPECT_EQ(wayland::pipeInode(fds[0]), inode) << "both ends are one pipe";
    EXPECT_TRUE(wayland::holdsPipe("/proc", getpid(), *inode));
    EXPECT_EQ(wayland::pipeHolders("/proc", *inode, {}), std::vector<pid_t>{getpid()});
    EXPECT_TRUE(wayland::pipeHolders("/proc", *inode, {getpid()}).empty());
    close(fds[0]);
    close(fds[1]);

    std::FILE* file = std::tmpfile();
    EXPECT_FALSE(wayland::pipeInode(fileno(file))) << "a file is no pipe";
    std::fclose(file);
}

// Who reads a request's pipe: the application in front unless the pipe shows another reader.
TEST_F(FakeProc, TheReaderOfARequestIsTheFrontApplicationUnlessThePipeShowsAnother) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd reading(fds[0]), writing(fds[1]);
    const std::string pipeLink = "pipe:[" + std::to_string(*wayland::pipeInode(fds[1])) + "]";
    // The processes of every case's /proc, by their commands: 100 is in front, 400 is the
    // compositor.
    const std::pair<pid_t, const char*> processes[] = {
        {100, "app"}, {200, "wl-paste"}, {300, "Xwayland"}, {400, "sway"}};

    using pluvo::core::Requester;
    auto front = [](std::optional<pid_t> pid) { return [pid] { return pid; }; };
    struct Case {
        const char* name;
        wayland::RequestReaders::FrontProcess frontProcess;
        std::optional<pid_t> compositor;
        std::vector<pid_t> holders; // besides this process
        bool listed;                // /proc lists open files
        bool canTell;
        Requester reader;
    };
    const Case cases[] = {
        {"the front application",
         front(100),
         400,
         {100, 200, 400},
         true,
         true,
         Requester::frontApp},
        {"another reader", front(100), 400, {200, 400}, true, true, Requester::other},
        {"XWayland", front(100), 400, {300, 400}, true, true, Requester::frontApp},
        {"the compositor alone", front(100), 400, {400}, true, true, Requester::frontApp},
        {"nobody else", front(100), 400, {}, true, true, Requester::frontApp},
        {"no process in front", front(std::nullopt), 400, {200}, true, true, Requester::frontApp},
        {"no front application", nullptr, 400, {200}, true, false, Requester::frontApp},
        {"no compositor's process",
         front(100),
         std::nullopt,
         {200},
         true,
         false,
         Requester::frontApp},
        {"no list of open files", front(100), 400, {200}, false, false, Requester::frontApp},
    };
    int number = 0;
    for (const Case& c : cases) {
        const fs::path proc = fs::path(root()) / std::to_string(++number);
        if (c.listed) {
            fs::create_directories(proc / "self" / "fd");
        }
        for (const auto& [pid, command] : processes) {
            const fs::path dir = proc / std::to_string(pid);
            fs::create_directories(dir / "fd");
            const bool holds =
                std::find(c.holders.begin(), c.holders.end(), pid) != c.holders.end();
            fs::create_symlink(holds ? pipeLink : "pipe:[1]", dir / "fd" / "9");
            std::ofstream(dir / "comm") << command << "\n";
        }
        fs::create_directories(proc / std::to_string(getpid()) / "fd");
        fs::create_symlink(pipeLink, proc / std::to_string(getpid()) / "fd" / "4");

        wayland::RequestReaders readers(proc.string(), c.frontProcess, c.compositor);
        EXPECT_EQ(readers.canTell(), c.canTell) << c.name;
        EXPECT_EQ(readers.readerOf(writing.get()), c.reader) << c.name;
    }

    // A descriptor that is no pipe does not tell its reader.
    std::FILE* file = std::tmpfile();
    wayland::RequestReaders readers((fs::path(root()) / "1").string(), front(100), 400);
    EXPECT_EQ(readers.readerOf(fileno(file)), Requester::frontApp);
    std::fclose(file);
}

// A flood of requests: every process's files are looked at a few times a second at most, and
// a reader beyond that is never taken for the front application.
TEST_F(FakeProc, AFloodOfReadersCostsABoundedLookAndNeverEndsAPaste) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd reading(fds[0]), writing(fds[1]);
    fs::create_directories(fs::path(root()) / "self" / "fd");
    // The front application (100) does not hold the pipe, and nobody else can be seen holding
    // it: a reader that cannot be told.
    process("100", {{9, "pipe:[1]"}});
    process("400", {{9, "pipe:[1]"}}, "sway");
    double clock = 0;
    wayland::RequestReaders readers(
        root(), [] { return std::optional<pid_t>(100); }, 400, [&clock] { return clock; });
    using pluvo::core::Requester;
    std::vector<Requester> seen;
    for (int i = 0; i < wayland::RequestReaders::scansPerSecond + 2; ++i) {
        seen.push_back(readers.readerOf(writing.get()));
    }
    std::vector<Requester> expected(wayland::RequestReaders::scansPerSecond, Requester::frontApp);
    expected.insert(expected.end(), 2, Requester::other);
    EXPECT_EQ(seen, expected);
    clock = 1.0;
    EXPECT_EQ(readers.readerOf(writing.get()), Requester::frontApp) << "a second later";

    // The front application's own read is told without the look at every process.
    const std::string link = "pipe:[" + std::to_string(*wayland::pipeInode(writing.get())) + "]";
    fs::remove(fs::path(root()) / "100" / "fd" / "9");
    fs::create_symlink(link, fs::path(root()) / "100" / "fd" / "9");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(readers.readerOf(writing.get()), Requester::frontApp);
    }
}

// -- the types offered and their answers -----------------------------------------------------

TEST(WaylandTypes, DuplicatesAreDroppedInTheFirstOrder) {
    EXPECT_EQ(
        wayland::withoutDuplicates({"text/plain", "image/png", "text/plain", "TEXT", "image/png"}),
        (std::vector<std::string>{"text/plain", "image/png", "TEXT"}));
}

TEST(WaylandTypes, APromiseOffersTheMarksTextTypesAndThePasswordHint) {
    pluvo::core::PromisedText promise("dictated");
    std::vector<std::string> types = wayland::offeredTypes({promise.item});
    std::vector<std::string> expected(pluvo::core::skipMarks.begin(), pluvo::core::skipMarks.end());
    expected.push_back("x-kde-passwordManagerHint");
    expected.insert(expected.end(), std::begin(wayland::textTypes), std::end(wayland::textTypes));
    std::sort(types.begin(), types.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(types, expected);
}

TEST(WaylandTypes, AClipboardGivenBackKeepsExactlyItsTypesAndPlainTextGetsAllTextTypes) {
    auto given = std::make_shared<pluvo::core::PasteboardItem>();
    given->setData(pluvo::core::Bytes("text"), "text/plain;charset=utf-8");
    given->setData(pluvo::core::Bytes(""), "org.nspasteboard.ConcealedType");
    given->setData(pluvo::core::Bytes("png"), "image/png");
    EXPECT_EQ(wayland::offeredTypes({given}),
              (std::vector<std::string>{"text/plain;charset=utf-8",
                                        "org.nspasteboard.ConcealedType", "image/png"}));

    auto plain = std::make_shared<pluvo::core::PasteboardItem>();
    plain->setString("kept", "text/plain;charset=utf-8");
    std::vector<std::string> types = wayland::offeredTypes({plain}, plain.get());
    EXPECT_EQ(types, std::vector<std::string>(std::begin(wayland::textTypes),
                                              std::end(wayland::textTypes)));
}

TEST(WaylandTypes, EachRequestIsAnsweredFromTheRightTypeInTheRightForm) {
    auto user = std::make_shared<pluvo::core::PasteboardItem>();
    user->setData(pluvo::core::Bytes("<b>x</b>"), "text/html");
    user->setData(pluvo::core::Bytes("png"), "image/png");
    pluvo::core::PromisedText promise("Grüße");
    using Form = wayland::TypeAnswer::Form;
    struct Case {
        pluvo::core::PasteboardItems items;
        std::string mime;
        std::optional<std::pair<std::string, Form>> answer;
    };
    const Case cases[] = {
        {{promise.item}, "text/plain;charset=utf-8", {{"text/plain;charset=utf-8", Form::asIs}}},
        {{promise.item}, "UTF8_STRING", {{"text/plain;charset=utf-8", Form::asIs}}},
        {{promise.item}, "TEXT", {{"text/plain;charset=utf-8", Form::asIs}}},
        {{promise.item}, "STRING", {{"text/plain;charset=utf-8", Form::latin1}}},
        {{promise.item},
         "x-kde-passwordManagerHint",
         {{"x-kde-passwordManagerHint", Form::secret}}},
        {{promise.item},
         "org.nspasteboard.ConcealedType",
         {{"org.nspasteboard.ConcealedType", Form::asIs}}},
        {{promise.item}, "image/png", std::nullopt},
        {{user}, "image/png", {{"image/png", Form::asIs}}},
        {{user}, "text/plain", std::nullopt},
        {{user}, "x-kde-passwordManagerHint", std::nullopt},
        {{user, promise.item}, "text/plain", {{"text/plain;charset=utf-8", Form::asIs}}},
        {{}, "text/plain", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<wayland::TypeAnswer> answer = wayland::answerFor(c.items, c.mime);
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.mime;
        if (answer) {
            EXPECT_EQ(answer->type, c.answer->first) << c.mime;
            EXPECT_EQ(answer->form, c.answer->second) << c.mime;
        }
    }
}

// -- the chord's key events -------------------------------------------------------------------

std::unique_ptr<xkb::Keymap> keymapOf(const char* layout, const char* variant = nullptr) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", layout, variant, nullptr};
    xkb_keymap* map = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    auto keymap = std::make_unique<xkb::Keymap>();
    if (map) {
        keymap->replace(map, xkb_state_new(map));
    }
    return keymap;
}

// The key steps alone, as (evdev code, pressed).
std::vector<std::pair<std::uint32_t, bool>> keysOf(const std::vector<ChordStep>& steps) {
    std::vector<std::pair<std::uint32_t, bool>> keys;
    for (const ChordStep& step : steps) {
        if (step.kind == ChordStep::Kind::key) {
            keys.emplace_back(step.key, step.pressed);
        }
    }
    return keys;
}

TEST(ChordSteps, ControlIsReallyPressedAroundTheKeyOfVInTheLayout) {
    struct Case {
        const char* layout;
        const char* variant;
        std::uint32_t v;
    };
    // Dvorak types "v" on the key right of M's US position; German and French keep it.
    for (const Case& c : {Case{"us", nullptr, KEY_V}, Case{"us", "dvorak", KEY_DOT},
                          Case{"de", nullptr, KEY_V}, Case{"fr", nullptr, KEY_V}}) {
        auto keymap = keymapOf(c.layout, c.variant);
        ASSERT_TRUE(*keymap) << c.layout;
        auto steps = xkb::chordSteps(*keymap, 0, ChordKeys::controlV);
        ASSERT_TRUE(steps) << c.layout;
        EXPECT_EQ(keysOf(*steps),
                  (std::vector<std::pair<std::uint32_t, bool>>{
                      {KEY_LEFTCTRL, true}, {c.v, true}, {c.v, false}, {KEY_LEFTCTRL, false}}))
            << c.layout << " " << (c.variant ? c.variant : "");

        // The state before, with Control, and after.
        const xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap->keymap(), "Control");
        std::vector<std::uint32_t> depressed;
        for (const ChordStep& step : *steps) {
            if (step.kind == ChordStep::Kind::modifiers) {
                depressed.push_back(step.depressed);
            }
        }
        EXPECT_EQ(depressed, (std::vector<std::uint32_t>{0, 1u << control, 0}));
        // Only the key of "v" going down waits before the rest.
        auto pause = std::find_if(steps->begin(), steps->end(),
                                  [](const ChordStep& s) { return s.pauseAfter > 0; });
        ASSERT_NE(pause, steps->end());
        EXPECT_EQ(std::make_pair(pause->key, pause->pressed), std::make_pair(c.v, true));
        EXPECT_EQ(std::count_if(steps->begin(), steps->end(),
                                [](const ChordStep& s) { return s.pauseAfter > 0; }),
                  1);
    }
}

TEST(ChordSteps, TerminalsGetShiftTooAndTheActiveGroupIsKept) {
    auto keymap = keymapOf("us,ru");
    ASSERT_TRUE(*keymap);
    auto steps = xkb::chordSteps(*keymap, 1, ChordKeys::controlShiftV);
    ASSERT_TRUE(steps);
    // No key types "v" in the Russian group: the V key of the US position.
    EXPECT_EQ(keysOf(*steps), (std::vector<std::pair<std::uint32_t, bool>>{{KEY_LEFTCTRL, true},
                                                                           {KEY_LEFTSHIFT, true},
                                                                           {KEY_V, true},
                                                                           {KEY_V, false},
                                                                           {KEY_LEFTSHIFT, false},
                                                                           {KEY_LEFTCTRL, false}}));
    for (const ChordStep& step : *steps) {
        if (step.kind == ChordStep::Kind::modifiers) {
            EXPECT_EQ(step.group, 1u);
        }
    }
    EXPECT_EQ(steps->back().kind, ChordStep::Kind::modifiers);
    EXPECT_EQ(steps->back().depressed, 0u) << "nothing left held";

    auto insert = xkb::chordSteps(*keymap, 0, ChordKeys::shiftInsert);
    ASSERT_TRUE(insert);
    EXPECT_EQ(keysOf(*insert),
              (std::vector<std::pair<std::uint32_t, bool>>{{KEY_LEFTSHIFT, true},
                                                           {KEY_INSERT, true},
                                                           {KEY_INSERT, false},
                                                           {KEY_LEFTSHIFT, false}}));
    EXPECT_FALSE(xkb::chordSteps(xkb::Keymap(), 0, ChordKeys::controlV)) << "no keymap";
}

// -- the uinput keyboard, behind its seam -----------------------------------------------------

class PipeDevice final : public evdev::KeyDevice {
public:
    explicit PipeDevice(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }

private:
    int fd_;
};

TEST(UinputChord, WritesTheChordOfTheSeatsLayoutAsKeyRecordsOnOneDevice) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto keymap = keymapOf("us", "dvorak");
    int made = 0;
    evdev::UinputChord chord([&]() -> const xkb::Keymap* { return keymap.get(); },
                             [] { return 0u; },
                             [&]() -> std::unique_ptr<evdev::KeyDevice> {
                                 ++made;
                                 return std::make_unique<PipeDevice>(fds[1]);
                             },
                             0.0);
    EXPECT_TRUE(chord.canPost());
    EXPECT_EQ(made, 0) << "the device waits for the first paste";
    ASSERT_TRUE(chord.post(ChordKeys::controlV));
    ASSERT_TRUE(chord.post(ChordKeys::controlShiftV));
    EXPECT_EQ(made, 1) << "one device for the run";
    close(fds[1]);

    std::vector<input_event> events;
    input_event event;
    while (read(fds[0], &event, sizeof event) == sizeof event) {
        events.push_back(event);
    }
    close(fds[0]);
    std::vector<std::tuple<int, int, int>> seen;
    for (const input_event& e : events) {
        seen.emplace_back(e.type, e.code, e.value);
    }
    auto key = [](int code, int value) { return std::make_tuple(EV_KEY, code, value); };
    const auto report = std::make_tuple(EV_SYN, SYN_REPORT, 0);
    EXPECT_EQ(seen, (std::vector<std::tuple<int, int, int>>{
                        key(KEY_LEFTCTRL, 1),  report, key(KEY_DOT, 1),       report,
                        key(KEY_DOT, 0),       report, key(KEY_LEFTCTRL, 0),  report,
                        key(KEY_LEFTCTRL, 1),  report, key(KEY_LEFTSHIFT, 1), report,
                        key(KEY_DOT, 1),       report, key(KEY_DOT, 0),       report,
                        key(KEY_LEFTSHIFT, 0), report, key(KEY_LEFTCTRL, 0),  report}));
}

TEST(UinputChord, NothingIsPostedWithoutAKeymapOrADevice) {
    evdev::UinputChord noKeymap([]() -> const xkb::Keymap* { return nullptr; }, [] { return 0u; },
                                [] { return std::unique_ptr<evdev::KeyDevice>(); }, 0.0);
    EXPECT_FALSE(noKeymap.canPost());
    EXPECT_FALSE(noKeymap.post(ChordKeys::controlV));

    auto keymap = keymapOf("us");
    evdev::UinputChord noDevice([&]() -> const xkb::Keymap* { return keymap.get(); },
                                [] { return 0u; },
                                [] { return std::unique_ptr<evdev::KeyDevice>(); }, 0.0);
    EXPECT_TRUE(noDevice.canPost());
    EXPECT_FALSE(noDevice.post(ChordKeys::controlV));
    EXPECT_FALSE(noDevice.canPost()) << "a device that cannot be made is not tried for ever";
}

} // namespace
