#include "x11/selection/BridgeReads.hpp"

#include "app/Session.hpp"
#include "xkb/PasteKey.hpp"

#include <gtest/gtest.h>

namespace {

using pluvo::core::Requester;
using pluvo::helper::x11::BridgeReads;
using pluvo::helper::x11::ReadSource;
using pluvo::helper::x11::WindowFacts;

// An application's window in front (xterm).
constexpr WindowFacts application{
    .overrideRedirect = false, .managed = true, .named = true, .holdsFocus = true};
// What mutter 48 and later name active while a Wayland window has the focus: a 1x1
// override-redirect window of its own, which holds the X focus.
constexpr WindowFacts mutterOwn{
    .overrideRedirect = true, .managed = false, .named = false, .holdsFocus = true};
// An application's window still named active after the focus went to a Wayland window.
constexpr WindowFacts leftBehind{
    .overrideRedirect = false, .managed = true, .named = true, .holdsFocus = false};

TEST(BridgeReads, TheCompositorsFirstReadOfNewContentsIsItsOwnTheNextCounts) {
    // A Wayland window in front: mutter 43 names no window active, 48 and later one of its own.
    for (std::optional<WindowFacts> active : {std::optional<WindowFacts>(), {mutterOwn}}) {
        SCOPED_TRACE(active ? "mutter's own window named active" : "no window named active");
        const ReadSource compositor{.active = active, .fromFront = true, .fromCompositor = true};
        BridgeReads reads;
        reads.contentsChanged();
        EXPECT_FALSE(reads.compositorHasRead());
        EXPECT_EQ(reads.requester(compositor), Requester::other);
        EXPECT_TRUE(reads.compositorHasRead());
        EXPECT_EQ(reads.requester(compositor), Requester::frontApp);
        EXPECT_EQ(reads.requester(compositor), Requester::frontApp);
        // New contents: the compositor's next read is its own again.
        reads.contentsChanged();
        EXPECT_EQ(reads.requester(compositor), Requester::other);
    }
}

TEST(BridgeReads, AfterAWaitThatEndedTheCompositorsReadsCount) {
    BridgeReads reads;
    reads.contentsChanged();
    reads.stopWaiting();
    EXPECT_EQ(reads.requester(
                  {.active = std::nullopt, .fromFront = std::nullopt, .fromCompositor = true}),
              Requester::frontApp);
}

struct Case {
    const char* what;
    bool compositorHasRead;
    ReadSource source;
    Requester expected;
};

class BridgeReadsCases : public testing::TestWithParam<Case> {};

TEST_P(BridgeReadsCases, SaysWhoReads) {
    const Case& c = GetParam();
    BridgeReads reads;
    reads.contentsChanged();
    if (c.compositorHasRead) {
        reads.stopWaiting();
    }
    EXPECT_EQ(reads.requester(c.source), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeReadsCases,
    testing::Values(
        // An X11 window in front: its own client counts, as on X11, the compositor never.
        Case{"x11 front reads", true, {application, true, false}, Requester::frontApp},
        Case{"x11 front, another client", true, {application, false, false}, Requester::other},
        Case{"x11 front, compositor", true, {application, false, true}, Requester::other},
        Case{"x11 front, unknown client",
             true,
             {application, std::nullopt, std::nullopt},
             Requester::frontApp},
        // A Wayland window in front: only the compositor's bridge reads for it.
        Case{"wayland front, another x11 client",
             true,
             {std::nullopt, std::nullopt, false},
             Requester::other},
        Case{"wayland front, compositor after its own read",
             true,
             {std::nullopt, std::nullopt, true},
             Requester::frontApp},
        Case{"wayland front, compositor's own read",
             false,
             {std::nullopt, std::nullopt, true},
             Requester::other},
        Case{"wayland front, a client that cannot be told from the compositor",
             false,
             {std::nullopt, std::nullopt, std::nullopt},
             Requester::other},
        // A Wayland window in front while the window manager names a window of its own, which
        // the compositor's client made: as with none named.
        Case{"mutter's window named, compositor after its own read",
             true,
             {mutterOwn, true, true},
             Requester::frontApp},
        Case{"mutter's window named, compositor's own read",
             false,
             {mutterOwn, true, true},
             Requester::other},
        Case{"mutter's window named, another x11 client",
             true,
             {mutterOwn, false, false},
             Requester::other},
        // An X11 window left named after the focus went to a Wayland window.
        Case{"x11 window left named, compositor after its own read",
             true,
             {leftBehind, false, true},
             Requester::frontApp},
        Case{"x11 window left named, its own client",
             true,
             {leftBehind, true, false},
             Requester::other}),
    // Stable names: ctest finds each case by its name.
    [](const testing::TestParamInfo<Case>& param) { return "case" + std::to_string(param.index); });

TEST(Session, GnomeIsOneOfTheCurrentDesktopsNames) {
    using pluvo::helper::app::Session;
    auto gnome = [](std::optional<std::string> desktops) {
        Session session;
        session.currentDesktop = std::move(desktops);
        return session.isGnome();
    };
    EXPECT_TRUE(gnome("GNOME"));
    EXPECT_TRUE(gnome("ubuntu:GNOME"));
    EXPECT_TRUE(gnome("GNOME:GNOME-Classic"));
    EXPECT_FALSE(gnome("GNOME-Flashback"));
    EXPECT_FALSE(gnome("KDE"));
    EXPECT_FALSE(gnome("sway"));
    EXPECT_FALSE(gnome(""));
    EXPECT_FALSE(gnome(std::nullopt));
}

// The portal's chord takes the evdev code of "v" from the session's layout.
TEST(EvdevKeyOfV, FollowsTheLayout) {
    using pluvo::helper::xkb::Keymap;
    auto keyOfV = [](const char* layout, const char* variant) -> std::optional<std::uint32_t> {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{nullptr, nullptr, layout, variant, nullptr};
        xkb_keymap* compiled =
            xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        xkb_context_unref(context);
        if (!compiled) {
            return std::nullopt;
        }
        Keymap keymap;
        keymap.replace(compiled, xkb_state_new(compiled));
        return pluvo::helper::xkb::evdevKeyOfV(&keymap);
    };
    EXPECT_EQ(keyOfV("us", ""), 47u);       // KEY_V
    EXPECT_EQ(keyOfV("us", "dvorak"), 52u); // KEY_DOT
    EXPECT_EQ(keyOfV("de", "neo"), 17u);    // KEY_W
    EXPECT_EQ(pluvo::helper::xkb::evdevKeyOfV(nullptr), std::nullopt);
}

} // namespace
