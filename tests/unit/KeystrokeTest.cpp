#include "apps/PasteKeys.hpp"
#include "x11/selection/OwnerNotice.hpp"
#include "x11/selection/X11Pasteboard.hpp"
#include "xkb/PasteKey.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

using pluvo::core::ChordKeys;
using pluvo::core::FrontWindow;
using pluvo::helper::apps::chordFor;
using pluvo::helper::x11::latin1;
using pluvo::helper::xkb::keyCodeIn;

namespace {
bool isTerminal(std::optional<std::string> instance, std::optional<std::string> className) {
    FrontWindow window;
    window.instanceName = std::move(instance);
    window.className = std::move(className);
    return pluvo::helper::apps::isTerminal(window);
}
} // namespace

namespace {

struct KeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapDeleter>;

xkb_context* context() {
    static xkb_context* shared = [] {
        xkb_context* c = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_context_set_log_fn(c, [](xkb_context*, xkb_log_level, const char*, va_list) {});
        return c;
    }();
    return shared;
}

KeymapPtr fromNames(const char* layout, const char* variant) {
    xkb_rule_names names{"evdev", "pc105", layout, variant, nullptr};
    return KeymapPtr(xkb_keymap_new_from_names(context(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// A US keymap with some keys redefined.
KeymapPtr withKeys(const std::string& keys) {
    std::string text = R"xkb(xkb_keymap {
        xkb_keycodes { include "evdev+aliases(qwerty)" };
        xkb_types { include "complete"
            type "CONTROL_LAYER" {
                modifiers = Control;
                map[Control] = Level2;
                level_name[Level1] = "Base";
                level_name[Level2] = "Control";
            };
        };
        xkb_compat { include "complete" };
        xkb_symbols { include "pc+us+inet(evdev)" )xkb" +
                       keys + R"xkb( };
    };)xkb";
    return KeymapPtr(xkb_keymap_new_from_string(context(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
}

} // namespace

TEST(KeyCodeFor, FindsTheKeyThatTypesVWithControlHeld) {
    struct Case {
        const char* name;
        KeymapPtr keymap;
        xkb_layout_index_t layout;
        std::optional<std::uint16_t> expected;
    } cases[] = {
        {"US: the ANSI V key", fromNames("us", ""), 0, 9},
        {"Dvorak: V sits where QWERTY has the period", fromNames("us", "dvorak"), 0, 47},
        {"second layout of two is the one asked", fromNames("us,us", ",dvorak"), 1, 47},
        {"Russian has no v", fromNames("ru", ""), 0, std::nullopt},
        {"two keys give v: the lower Mac code", withKeys("key <AC01> { [ v, V ] };"), 0, 0},
        {"the Control layer counts, not the plain one",
         withKeys(R"(key <AC01> { type = "CONTROL_LAYER", [ v, x ] };
                     key <AB04> { type = "CONTROL_LAYER", [ k, v ] };)"),
         0, 9},
        {"a key giving V but not v does not match", withKeys("key <AB04> { [ V, V ] };"), 0,
         std::nullopt},
        {"a key giving v and more does not match", withKeys("key <AB04> { [ {v, b}, V ] };"), 0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.keymap, nullptr);
        EXPECT_EQ(keyCodeIn(c.keymap.get(), c.layout, "v"), c.expected);
    }
    auto us = fromNames("us", "");
    EXPECT_EQ(keyCodeIn(us.get(), 0, "V"), std::nullopt) << "case matters";
    EXPECT_EQ(keyCodeIn(us.get(), 0, "vv"), std::nullopt);
    EXPECT_EQ(keyCodeIn(us.get(), 0, ""), std::nullopt);
    EXPECT_EQ(keyCodeIn(nullptr, 0, "v"), std::nullopt);
}

TEST(Terminals, TakeControlShiftVByWindowClass) {
    EXPECT_TRUE(isTerminal("gnome-terminal-server", "Gnome-terminal"));
    EXPECT_TRUE(isTerminal(std::nullopt, "kitty"));
    EXPECT_TRUE(isTerminal("Alacritty", std::nullopt));
    EXPECT_TRUE(isTerminal("konsole", "konsole"));
    EXPECT_TRUE(isTerminal("org.wezfurlong.wezterm", "org.wezfurlong.wezterm"));
    EXPECT_FALSE(isTerminal("gedit", "Gedit"));
    EXPECT_FALSE(isTerminal("Navigator", "firefox-esr"));
    EXPECT_FALSE(isTerminal("stterm-lookalike", "Stterm-lookalike")) << "whole names only";
    EXPECT_FALSE(isTerminal(std::nullopt, std::nullopt));
}

TEST(Terminals, AreKnownByWaylandAppIdAndDesktopIdToo) {
    FrontWindow foot;
    foot.appId = "foot";
    FrontWindow ptyxis;
    ptyxis.desktopId = "org.gnome.Ptyxis.desktop";
    FrontWindow editor;
    editor.appId = "org.gnome.TextEditor";
    EXPECT_EQ(chordFor(foot), ChordKeys::controlShiftV);
    EXPECT_EQ(chordFor(ptyxis), ChordKeys::controlShiftV);
    EXPECT_EQ(chordFor(editor), ChordKeys::controlV);
    EXPECT_EQ(chordFor(std::nullopt), ChordKeys::controlV);
}

// The compositors' own window lists (foreign toplevel, Hyprland, niri) name a window by its app
// id alone, an XWayland window by its class as app id: the keys are chosen by it as by a class.
TEST(Terminals, AWindowNamedOnlyByItsAppIdGetsItsApplicationsKeys) {
    const std::pair<const char*, ChordKeys> cases[] = {
        {"foot", ChordKeys::controlShiftV},
        {"footclient", ChordKeys::controlShiftV},
        {"kitty", ChordKeys::controlShiftV},
        {"Alacritty", ChordKeys::controlShiftV},
        {"org.wezfurlong.wezterm", ChordKeys::controlShiftV},
        {"com.mitchellh.ghostty", ChordKeys::controlShiftV},
        {"org.gnome.Ptyxis", ChordKeys::controlShiftV},
        {"org.kde.konsole", ChordKeys::controlShiftV},
        {"XTerm", ChordKeys::shiftInsert},
        {"URxvt", ChordKeys::shiftInsert},
        {"emacs", ChordKeys::shiftInsert},
        {"org.gnome.TextEditor", ChordKeys::controlV},
        {"firefox-esr", ChordKeys::controlV},
        {"footlike", ChordKeys::controlV},
    };
    for (const auto& [appId, keys] : cases) {
        FrontWindow window;
        window.origin = FrontWindow::Origin::compositor;
        window.appId = appId;
        window.title = "~";
        EXPECT_EQ(chordFor(window), keys) << appId;
    }
}

TEST(Terminals, RxvtUnicodePastesPrimaryEmacsYanksWithShiftInsertZuttyIsATerminal) {
    auto named = [](const char* instance, const char* className) {
        FrontWindow window;
        window.instanceName = instance;
        window.className = className;
        return std::optional<FrontWindow>(window);
    };
    EXPECT_EQ(chordFor(named("urxvt", "URxvt")), ChordKeys::shiftInsert);
    EXPECT_EQ(chordFor(named("x-terminal-emulator", "URxvt")), ChordKeys::shiftInsert)
        << "the class decides where the instance is an alternative's name";
    EXPECT_EQ(chordFor(named("xterm", "XTerm")), ChordKeys::shiftInsert);
    EXPECT_EQ(chordFor(named("zutty", "Zutty")), ChordKeys::controlShiftV);
    EXPECT_EQ(chordFor(named("emacs", "Emacs")), ChordKeys::shiftInsert);
    FrontWindow pgtk;
    pgtk.appId = "emacs";
    EXPECT_EQ(chordFor(pgtk), ChordKeys::shiftInsert) << "Emacs as a Wayland client";
    EXPECT_EQ(chordFor(named("emacspeak-lookalike", "Emacspeak-lookalike")), ChordKeys::controlV);
}

TEST(Terminals, AFocusedTerminalTakesTheTerminalKeysWhateverTheWindowsName) {
    FrontWindow plain;
    plain.instanceName = "plainwindow";
    plain.className = "PlainWindow";
    int asked = 0;
    auto role = [&](std::optional<std::string> answer) {
        return [&asked, answer] {
            ++asked;
            return answer;
        };
    };
    EXPECT_EQ(chordFor(plain, role("terminal")), ChordKeys::controlShiftV);
    EXPECT_EQ(chordFor(plain, role("text")), ChordKeys::controlV);
    EXPECT_EQ(chordFor(plain, role(std::nullopt)), ChordKeys::controlV);
    EXPECT_EQ(chordFor(plain), ChordKeys::controlV) << "no role to ask";
    EXPECT_EQ(asked, 3);
    FrontWindow xterm;
    xterm.className = "XTerm";
    EXPECT_EQ(chordFor(xterm, role("terminal")), ChordKeys::shiftInsert) << "the name comes first";
    FrontWindow kitty;
    kitty.className = "kitty";
    EXPECT_EQ(chordFor(kitty, role("terminal")), ChordKeys::controlShiftV);
    EXPECT_EQ(chordFor(std::nullopt, role("terminal")), ChordKeys::controlV);
    EXPECT_EQ(asked, 3) << "a window whose name chooses the keys, or none, is not asked about";
}

TEST(OwnerNotices, WaitsForClientsThatAskUponAChangeOfOwner) {
    using pluvo::helper::x11::ownerNoticeLimit;
    using pluvo::helper::x11::ownerNoticeProbe;
    using pluvo::helper::x11::OwnerNotices;
    using pluvo::helper::x11::XClient;
    OwnerNotices notices;
    const XClient terminal{0x800000, 705};
    const XClient editor{0xa00000, 730};
    const XClient xterm{0xc00000, 740};
    EXPECT_EQ(notices.waitFor(xterm, false), 0) << "a client that watches no owner never asks";
    EXPECT_EQ(notices.waitFor(terminal, true), ownerNoticeProbe) << "the first paste probes";
    EXPECT_EQ(notices.waitFor(terminal, std::nullopt), ownerNoticeProbe);
    EXPECT_EQ(notices.waitFor(XClient{}, true), 0) << "no client to wait for";
    notices.learn(terminal, true);
    notices.learn(editor, false);
    EXPECT_EQ(notices.asks(terminal), true);
    EXPECT_EQ(notices.waitFor(terminal, true), ownerNoticeLimit);
    EXPECT_EQ(notices.waitFor(editor, true), 0);
    // One that did not ask in time is taken to ask no more.
    notices.learn(terminal, false);
    EXPECT_EQ(notices.waitFor(terminal, true), 0);
    // Another client of the same resource base is another process: a new client.
    EXPECT_EQ(notices.asks(XClient{0x800000, 999}), std::nullopt);
    // The oldest are forgotten first.
    for (std::uint32_t i = 1; i <= OwnerNotices::capacity; ++i) {
        notices.learn(XClient{i << 21, i}, false);
    }
    EXPECT_EQ(notices.asks(terminal), std::nullopt);
    EXPECT_EQ(notices.asks(XClient{OwnerNotices::capacity << 21, OwnerNotices::capacity}), false);
}

TEST(Latin1, KeepsWhatLatin1HasAndMarksTheRest) {
    EXPECT_EQ(latin1("plain"), "plain");
    EXPECT_EQ(latin1("Grüße"), "Gr\xFC\xDF"
                               "e");
    EXPECT_EQ(latin1("€ 世界 🎉"), "? ?? ?");
    EXPECT_EQ(latin1(std::string("a\xFF"
                                 "b",
                                 3)),
              "a?b")
        << "broken UTF-8";
}

TEST(PasteKeys, NamesOfChords) {
    using pluvo::helper::apps::chordNamed;
    EXPECT_EQ(chordNamed("control+v"), ChordKeys::controlV);
    EXPECT_EQ(chordNamed(" Ctrl + Shift + V "), ChordKeys::controlShiftV);
    EXPECT_EQ(chordNamed("SHIFT+INSERT"), ChordKeys::shiftInsert);
    for (const char* bad : {"", "control", "control+x", "shift+insert+v", "alt+v"}) {
        EXPECT_EQ(chordNamed(bad), std::nullopt) << bad;
    }
}

TEST(PasteKeys, TheUsersFileComesBeforeTheBuiltInKeys) {
    using pluvo::helper::apps::PasteKeyRules;
    auto dir =
        std::filesystem::temp_directory_path() / ("paste-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "paste-keys.conf";
    std::vector<std::string> warnings;
    PasteKeyRules rules(file, [&](std::string_view m) { warnings.emplace_back(m); });
    auto window = [](const char* appId, const char* cls) {
        FrontWindow w;
        if (appId) {
            w.appId = appId;
        }
        if (cls) {
            w.className = cls;
        }
        return w;
    };

    // No file: the built-in keys, silently.
    EXPECT_EQ(rules.chordFor(window("foot", nullptr)), ChordKeys::controlShiftV);
    EXPECT_EQ(rules.chordFor(window(nullptr, "XTerm")), ChordKeys::shiftInsert);
    EXPECT_EQ(rules.chordFor(window("org.gnome.TextEditor", nullptr)), ChordKeys::controlV);
    EXPECT_TRUE(warnings.empty());

    std::ofstream(file) << "# mine\n\nfoot = control+v\n Org.Example.Notes.desktop=shift+insert\n";
    EXPECT_EQ(rules.chordFor(window("foot", nullptr)), ChordKeys::controlV) << "a rule overrides";
    EXPECT_EQ(rules.chordFor(window("org.example.notes", nullptr)), ChordKeys::shiftInsert);
    EXPECT_EQ(rules.chordFor(window(nullptr, "XTerm")), ChordKeys::shiftInsert);
    EXPECT_TRUE(warnings.empty());

    // A bad line: one warning for this state of the file, and only the built-in keys.
    std::ofstream(file) << "foot = control+v\nnot a rule\n";
    EXPECT_EQ(rules.chordFor(window("foot", nullptr)), ChordKeys::controlShiftV);
    EXPECT_EQ(rules.chordFor(window("foot", nullptr)), ChordKeys::controlShiftV);
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(PasteKeyRules::badLineMessage)});
    std::filesystem::remove_all(dir);
}
