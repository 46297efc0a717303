// The pure parts of the Wayland key routes: the seat's keys over several keyboards, the chain
// that picks a route, KWin's setting, the portal's stand-in keys and the environment's keymap.
#include "evdev/EvdevKeySource.hpp"
#include "evdev/SeatKeys.hpp"
#include "kde/KConfig.hpp"
#include "kde/KwinSettings.hpp"
#include "keys/KeyChain.hpp"
#include "portal/PortalKeySource.hpp"
#include "xkb/EnvironmentKeymap.hpp"
#include "xkb/KeyRoles.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <set>

using namespace pluvo::helper;
using pluvo::core::RawKey;
using pluvo::core::Shortcut;
using Action = RawKey::Action;

// -- the seat's keys --------------------------------------------------------------------------

TEST(SeatKeys, AKeyIsHeldWhileAnyKeyboardHoldsIt) {
    evdev::SeatKeys seat;
    seat.add(1, {});
    seat.add(2, {});
    EXPECT_EQ(seat.event(1, KEY_LEFTCTRL, 1), (RawKey{KEY_LEFTCTRL + 8, Action::press}));
    EXPECT_EQ(seat.event(2, KEY_LEFTCTRL, 1), std::nullopt); // held already
    EXPECT_EQ(seat.event(1, KEY_LEFTCTRL, 2), (RawKey{KEY_LEFTCTRL + 8, Action::repeat}));
    EXPECT_EQ(seat.event(2, KEY_A, 2), std::nullopt);        // a repeat of a key not held
    EXPECT_EQ(seat.event(1, KEY_LEFTCTRL, 0), std::nullopt); // keyboard 2 still holds it
    EXPECT_EQ(seat.event(1, KEY_LEFTCTRL, 0), std::nullopt); // a release seen twice
    EXPECT_EQ(seat.event(2, KEY_LEFTCTRL, 0), (RawKey{KEY_LEFTCTRL + 8, Action::release}));
    EXPECT_TRUE(seat.held().empty());
}

TEST(SeatKeys, AKeyboardThatGoesReleasesWhatOnlyItHeld) {
    evdev::SeatKeys seat;
    seat.add(1, {KEY_LEFTSHIFT}); // held at open: no press is reported, but it counts
    seat.add(2, {});
    seat.event(2, KEY_LEFTSHIFT, 1);
    seat.event(2, KEY_RIGHTALT, 1);
    EXPECT_EQ(seat.remove(2), (std::vector<RawKey>{{KEY_RIGHTALT + 8, Action::release}}));
    EXPECT_EQ(seat.held(), (std::vector<std::uint16_t>{KEY_LEFTSHIFT}));
    EXPECT_EQ(seat.remove(1), (std::vector<RawKey>{{KEY_LEFTSHIFT + 8, Action::release}}));
    EXPECT_TRUE(seat.remove(3).empty());
}

TEST(SeatKeys, TheDevicesStateGivesTheReleasesThatWereLost) {
    evdev::SeatKeys seat;
    seat.add(1, {});
    seat.event(1, KEY_RIGHTALT, 1);
    seat.event(1, KEY_A, 1);
    // The device says Alt is up and B is down (a press never seen is taken in silently).
    EXPECT_EQ(seat.resync(1, {KEY_A, KEY_B}),
              (std::vector<RawKey>{{KEY_RIGHTALT + 8, Action::release}}));
    EXPECT_EQ(seat.held(), (std::vector<std::uint16_t>{KEY_A, KEY_B}));
    EXPECT_EQ(seat.event(1, KEY_RIGHTALT, 1), (RawKey{KEY_RIGHTALT + 8, Action::press}));
}

TEST(Evdev, KeyboardsAreTheDevicesWithLettersModifiersEscapeOrFn) {
    struct Case {
        std::set<unsigned> keys;
        bool keyboard;
    } cases[] = {
        {{KEY_A, KEY_B, KEY_LEFTCTRL}, true},
        {{KEY_FN}, true},
        {{KEY_RIGHTALT}, true},
        {{KEY_POWER}, false},              // a power button
        {{BTN_LEFT, BTN_RIGHT}, false},    // a mouse
        {{KEY_VOLUMEUP, KEY_MUTE}, false}, // media keys alone
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(evdev::looksLikeKeyboard([&](unsigned code) { return c.keys.contains(code); }),
                  c.keyboard);
    }
}

// -- the environment's keymap names the kernel's codes ------------------------------------------

TEST(EnvironmentKeymap, NamesEvdevCodesSoThatTheirRolesAreFound) {
    setenv("XKB_DEFAULT_LAYOUT", "us", 1);
    std::unique_ptr<xkb::Keymap> keymap = xkb::environmentKeymap();
    ASSERT_TRUE(keymap);
    struct Case {
        std::uint16_t code;
        xkb::KeyRole role;
    } cases[] = {
        {KEY_FN, xkb::KeyRole::fn},
        {KEY_RIGHTALT, xkb::KeyRole::option},
        {KEY_RIGHTMETA, xkb::KeyRole::command},
        {KEY_RIGHTCTRL, xkb::KeyRole::control},
        {KEY_RIGHTSHIFT, xkb::KeyRole::shift},
        {KEY_A, xkb::KeyRole::ordinary},
    };
    for (const Case& c : cases) {
        auto key = keymap->describe(evdev::xkbCode(c.code));
        ASSERT_TRUE(key) << c.code;
        EXPECT_EQ(xkb::roleOf(key->name, key->keysym), c.role) << key->name;
    }
    EXPECT_EQ(keymap->macCode(evdev::xkbCode(KEY_ESC)), 53);
}

// -- the portal's stand-in keys hold exactly their shortcut ---------------------------------

TEST(PortalKeys, EachShortcutsStandInKeysHoldIt) {
    portal::PortalKeySource source(nullptr);
    EXPECT_FALSE(source.available());
    for (Shortcut shortcut : pluvo::core::allShortcuts) {
        pluvo::core::Modifiers held;
        for (std::uint32_t keycode : portal::keysOf(shortcut)) {
            auto key = source.describe(keycode);
            ASSERT_TRUE(key);
            held = held | xkb::memberOf(xkb::roleOf(key->name, key->keysym));
        }
        EXPECT_TRUE(pluvo::core::canBeDown(shortcut, held)) << int(shortcut);
        // The right-hand key, not its left twin.
        if (auto code = pluvo::core::keyCode(shortcut)) {
            std::unique_ptr<xkb::Keymap> keymap = xkb::environmentKeymap();
            ASSERT_TRUE(keymap);
            EXPECT_EQ(keymap->macCode(portal::keysOf(shortcut).back()), *code);
        }
    }
}

// -- KWin's setting -------------------------------------------------------------------------

TEST(KwinSettings, ReadsXwaylandEavesdropsAsKWinDoes) {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("pluvo-kwinrc-" + std::to_string(getpid()));
    const std::filesystem::path home = root / "home", system = root / "xdg";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(system);
    // What KWin 5.27 writes into kwinrc at every start: GLib's key-file parser refuses the
    // whole file on these nested groups.
    const std::string tiling = "[Tiling][58a75119-5a56-5856-84e4-a47e55134164]\n"
                               "padding=4\n"
                               "tiles={\"layoutDirection\":\"horizontal\",\"tiles\":[]}\n\n"
                               "[Tiling][58a75119-5a56-5856-84e4-a47e55134164][Desktop_1]\n"
                               "x=1\n";
    struct Case {
        const char* name;
        const char* user;   // null: no kwinrc of the user's
        const char* system; // null: none in the system's folder
        kde::Eavesdrops seen;
    } cases[] = {
        {"no file", nullptr, nullptr, kde::Eavesdrops::none},
        {"All", "[Xwayland]\nXwaylandEavesdrops=All\n", nullptr, kde::Eavesdrops::all},
        {"among other groups",
         "[$Version]\nupdate_info=kwin.upd:x\n\n[Xwayland]\nScale=1\n"
         "XwaylandEavesdrops=Combinations\n",
         nullptr, kde::Eavesdrops::combinations},
        {"Modifiers", "[Xwayland]\nXwaylandEavesdrops=Modifiers\n", nullptr,
         kde::Eavesdrops::modifiers},
        {"None", "[Xwayland]\nXwaylandEavesdrops=None\n", nullptr, kde::Eavesdrops::none},
        {"a name in any case", "[Xwayland]\nXwaylandEavesdrops=all\n", nullptr,
         kde::Eavesdrops::all},
        {"a choice's number", "[Xwayland]\nXwaylandEavesdrops=2\n", nullptr,
         kde::Eavesdrops::combinations},
        {"an unknown value", "[Xwayland]\nXwaylandEavesdrops=Some\n", nullptr,
         kde::Eavesdrops::none},
        {"no key", "[Xwayland]\n", nullptr, kde::Eavesdrops::none},
        {"another group", "[Windows]\nXwaylandEavesdrops=All\n", nullptr, kde::Eavesdrops::none},
        {"not a key file", "not a key file", nullptr, kde::Eavesdrops::none},
        {"KWin's tiling groups around it", nullptr, nullptr,
         kde::Eavesdrops::all}, // the text is built below
        {"spaces, comments and an option",
         "# mine\n[Xwayland]\n  XwaylandEavesdrops [$e] =  All  \n", nullptr, kde::Eavesdrops::all},
        {"a localized entry is another entry", "[Xwayland]\nXwaylandEavesdrops[de]=All\n", nullptr,
         kde::Eavesdrops::none},
        {"the system's file", nullptr, "[Xwayland]\nXwaylandEavesdrops=All\n",
         kde::Eavesdrops::all},
        {"the user's file wins", "[Xwayland]\nXwaylandEavesdrops=None\n",
         "[Xwayland]\nXwaylandEavesdrops=All\n", kde::Eavesdrops::none},
        {"an immutable entry wins", "[Xwayland]\nXwaylandEavesdrops=All\n",
         "[Xwayland]\nXwaylandEavesdrops[$i]=None\n", kde::Eavesdrops::none},
        {"an immutable group wins", "[Xwayland]\nXwaylandEavesdrops=All\n",
         "[Xwayland][$i]\nXwaylandEavesdrops=Modifiers\n", kde::Eavesdrops::modifiers},
        {"an immutable file wins", "[Xwayland]\nXwaylandEavesdrops=All\n", "[$i]\n[Other]\nx=1\n",
         kde::Eavesdrops::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home / "kwinrc");
        std::filesystem::remove(system / "kwinrc");
        std::string user = c.user ? c.user : "";
        if (std::string_view(c.name) == "KWin's tiling groups around it") {
            user = tiling + "\n[Xwayland]\nXwaylandEavesdrops=All\n\n" + tiling;
        }
        if (!user.empty()) {
            std::ofstream(home / "kwinrc") << user;
        }
        if (c.system) {
            std::ofstream(system / "kwinrc") << c.system;
        }
        EXPECT_EQ(kde::xwaylandEavesdrops(home, {system}), c.seen);
    }
    std::filesystem::remove_all(root);
}

TEST(KConfigFile, NestedGroupsAndEscapes) {
    auto file = kde::KConfigFile::parse("top=1\n"
                                        "[Outer][Inner]\nkey=a\\sb\\tc\\x41\\\\d\\;\n"
                                        "[Outer]\nkey = plain \n"
                                        "[broken\nlost=1\n"
                                        "[Last]\n=nameless\nk\n");
    EXPECT_EQ(file.value("<default>", "top"), "1");
    EXPECT_EQ(file.value("Outer\x1dInner", "key"), "a b\tcA\\d\\;");
    EXPECT_EQ(file.value("Outer", "key"), "plain");
    EXPECT_EQ(file.value("Outer", "lost"), "1") << "a broken header leaves the group as it was";
    EXPECT_EQ(file.value("Last", ""), std::nullopt);
    EXPECT_EQ(file.value("Last", "k"), std::nullopt);
    EXPECT_EQ(file.value("Missing", "key"), std::nullopt);
}

// -- the chain of routes --------------------------------------------------------------------

namespace {

class FakeRoute final : public pluvo::core::KeySource {
public:
    bool canServe = true;
    bool startFails = false; // available, yet nothing to serve once started (a mouse alone)
    bool hears = true;       // false for a portal before its binding
    bool started = false;
    std::optional<Shortcut> wanted;
    Sink sink;
    std::function<void()> changed;
    std::vector<std::uint32_t> held;

    bool available() override { return canServe && hears; }
    bool offered() override { return canServe; }
    bool start(Sink s) override {
        sink = std::move(s);
        started = canServe && !startFails;
        return started;
    }
    void stop() override {
        started = false;
        sink = nullptr;
    }
    std::vector<std::uint32_t> keysHeld() override { return held; }
    std::optional<pluvo::core::KeyDescription> describe(std::uint32_t) override {
        return std::nullopt;
    }
    void want(std::optional<Shortcut> shortcut, bool) override { wanted = shortcut; }
    void send(RawKey key) {
        if (sink) {
            sink(key);
        }
    }
};

struct Chain {
    FakeRoute first, second;
    bool secondAllowed = true;
    std::vector<std::string> logged;
    std::vector<RawKey> keys;
    keys::KeyChain chain{
        routes(), "Nothing serves.",
        [this](pluvo::core::LogLevel, std::string_view message) { logged.emplace_back(message); }};

    std::vector<keys::KeyRoute> routes() {
        keys::KeyRoute a;
        a.source = &first;
        a.follow = [this](std::function<void()> changed) { first.changed = std::move(changed); };
        keys::KeyRoute b;
        b.source = &second;
        b.allowed = [this] { return secondAllowed; };
        b.shortfall = [](const keys::KeyWish& wish) {
            return wish.escape ? std::vector<std::string>{"No Escape here."}
                               : std::vector<std::string>{};
        };
        return {a, b};
    }
    void start() {
        chain.start([this](const RawKey& key) { keys.push_back(key); });
    }
};

} // namespace

TEST(KeyChain, TheFirstRouteThatServesWinsAndTheChoiceFollowsChanges) {
    Chain c;
    c.first.canServe = false;
    c.chain.want(Shortcut::rightOption, false);
    c.start();
    EXPECT_EQ(c.chain.chosen(), 1u);
    EXPECT_EQ(c.second.wanted, Shortcut::rightOption);
    EXPECT_TRUE(c.chain.available());

    // A key held through the second route is let go when the first can serve again.
    c.second.send({108, Action::press});
    c.first.canServe = true;
    c.first.changed();
    EXPECT_EQ(c.chain.chosen(), 0u);
    EXPECT_FALSE(c.second.started);
    EXPECT_TRUE(c.first.started);
    c.second.send({50, Action::press}); // a stopped route is no longer heard
    c.first.send({38, Action::press});
    EXPECT_EQ(c.keys, (std::vector<RawKey>{
                          {108, Action::press}, {108, Action::release}, {38, Action::press}}));
    EXPECT_TRUE(c.logged.empty());

    c.chain.stop();
    EXPECT_FALSE(c.first.started);
    EXPECT_EQ(c.first.changed, nullptr);
}

TEST(KeyChain, WhatARouteCannotServeAndNoRouteAtAllAreSaidOnce) {
    Chain c;
    c.first.canServe = false;
    c.start();
    c.chain.want(Shortcut::rightShift, true);
    c.chain.want(Shortcut::rightShift, true);
    EXPECT_EQ(c.logged, std::vector<std::string>{"No Escape here."});

    c.secondAllowed = false;
    c.chain.stop();
    EXPECT_FALSE(c.chain.available());
    c.start();
    c.start();
    EXPECT_EQ(c.chain.chosen(), std::nullopt);
    EXPECT_EQ(c.logged, (std::vector<std::string>{"No Escape here.", "Nothing serves."}));
    EXPECT_TRUE(c.chain.keysHeld().empty());
}

TEST(KeyChain, ARouteThatCannotStartGivesWayToTheNext) {
    Chain c;
    c.first.startFails = true;
    c.start();
    EXPECT_EQ(c.chain.chosen(), 1u);
    EXPECT_FALSE(c.first.started);
    EXPECT_TRUE(c.logged.empty());
    // Asked again on a change, the first route starts this time.
    c.first.startFails = false;
    c.first.changed();
    EXPECT_EQ(c.chain.chosen(), 0u);
    EXPECT_FALSE(c.second.started);
}

TEST(KeyChain, ARouteChosenBeforeItHearsAnythingListensOnlyOnceItDoes) {
    Chain c;
    c.first.canServe = false;
    c.second.hears = false;
    std::string reason = "the portal has not answered yet";
    auto routes = c.routes();
    routes[1].whyNotHeard = [&] { return c.second.hears ? std::string() : reason; };
    keys::KeyChain chain(routes, "Nothing serves.", {});
    chain.want(Shortcut::rightOption, false);
    chain.start([](const RawKey&) {});

    // Chosen and started, so that its binding can complete, but nothing is heard yet.
    EXPECT_EQ(chain.chosen(), 1u);
    EXPECT_TRUE(c.second.started);
    EXPECT_TRUE(chain.offered());
    EXPECT_FALSE(chain.available());
    EXPECT_EQ(chain.whyNotHeard(), reason);

    c.second.hears = true;
    EXPECT_TRUE(chain.available());
    EXPECT_EQ(chain.whyNotHeard(), "");

    // The first route comes back: it hears, and its silence has no reason to give.
    c.first.canServe = true;
    c.first.changed();
    EXPECT_EQ(chain.chosen(), 0u);
    EXPECT_TRUE(chain.available());
    EXPECT_EQ(chain.whyNotHeard(), "");
    chain.stop();
}
