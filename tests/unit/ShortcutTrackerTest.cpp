#include "pluvo/core/ShortcutTracker.hpp"

#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

using namespace pluvo::core;

namespace {

// Mac key codes of the keys the scripts press.
constexpr std::uint16_t lAlt = 58, rAlt = 61, lCmd = 55, rCmd = 54, lCtl = 59, rCtl = 62, lSh = 56,
                        rSh = 60, fnKey = 63, esc = 53, keyA = 0, keyB = 11;

const Modifiers none{};
const Modifiers opt = Modifiers::option, cmd = Modifiers::command, ctl = Modifiers::control,
                sh = Modifiers::shift, fnm = Modifiers::fn;

struct Released {};
struct Assign {
    std::optional<Shortcut> shortcut;
};
struct Watch {
    bool on;
};

using Action = std::variant<KeyInput, Released, Assign, Watch>;

struct Step {
    Action action;
    std::vector<KeyReport> expect;
};

KeyInput flags(std::uint16_t code, Modifiers held) {
    return {KeyInput::modifiersChanged{code, held}};
}
KeyInput press(std::uint16_t code) {
    return {KeyInput::keyDown{code}};
}

const std::vector<KeyReport> nothing{};
const std::vector<KeyReport> down{{KeyReport::key{KeyState::down}}};
const std::vector<KeyReport> up{{KeyReport::key{KeyState::up}}};
const std::vector<KeyReport> other{{KeyReport::key{KeyState::otherKey}}};
const std::vector<KeyReport> escape{{KeyReport::escape{}}};

struct Script {
    std::string name;
    std::optional<Shortcut> shortcut;
    std::vector<Step> steps;
};

void run(const Script& script) {
    ShortcutTracker tracker(script.shortcut);
    bool expectDown = false;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        const Step& step = script.steps[i];
        std::vector<KeyReport> got;
        if (const auto* input = std::get_if<KeyInput>(&step.action)) {
            got = tracker.handle(*input);
        } else if (std::holds_alternative<Released>(step.action)) {
            got = tracker.released();
        } else if (const auto* assign = std::get_if<Assign>(&step.action)) {
            tracker.setShortcut(assign->shortcut);
            expectDown = false;
        } else {
            tracker.watchEscape = std::get<Watch>(step.action).on;
        }
        EXPECT_EQ(got, step.expect) << script.name << ", step " << i;
        // isDown follows the reports: true between down and up, false after an assignment.
        for (const KeyReport& r : got) {
            if (const auto* k = std::get_if<KeyReport::key>(&r.value)) {
                if (k->state != KeyState::otherKey) {
                    expectDown = k->state == KeyState::down;
                }
            }
        }
        EXPECT_EQ(tracker.isDown(), expectDown) << script.name << ", step " << i;
    }
}

} // namespace

TEST(ShortcutTracker, Scripts) {
    const std::vector<Script> scripts = {
        {"escape watched: every Escape reports, held shortcut or not",
         Shortcut::rightOption,
         {{Watch{true}, nothing},
          {press(esc), escape},
          {press(esc), escape}, // auto-repeat
          {flags(rAlt, opt), down},
          {press(esc), escape},
          {press(esc), escape},
          {press(keyA), other}}},
        {"escape not watched counts as another key, once",
         Shortcut::rightOption,
         {{flags(rAlt, opt), down},
          {press(esc), other},
          {press(esc), nothing},
          {flags(rAlt, none), up},
          {press(esc), nothing}}},
        {"the Globe key's own key-down never spoils",
         Shortcut::fn,
         {{flags(fnKey, fnm), down},
          {press(KeyCode::globeAction), nothing},
          {press(keyA), other},
          {press(KeyCode::globeAction), nothing}}},
        {"one otherKey per press; a new press reports again",
         Shortcut::rightCommand,
         {{flags(rCmd, cmd), down},
          {press(keyA), other},
          {press(keyB), nothing},
          {flags(rCmd, none), up},
          {press(keyA), nothing},
          {flags(rCmd, cmd), down},
          {press(keyB), other}}},
        {"no shortcut: only a watched Escape reports",
         std::nullopt,
         {{flags(rAlt, opt), nothing},
          {flags(lCtl, {opt, ctl}), nothing},
          {flags(fnKey, fnm), nothing},
          {press(keyA), nothing},
          {press(esc), nothing},
          {Watch{true}, nothing},
          {press(esc), escape}}},
        {"fn: other modifiers on the way do not matter, the key code is not read",
         Shortcut::fn,
         {{flags(lSh, sh), nothing},
          {flags(fnKey, {sh, fnm}), down},
          {flags(lSh, fnm), nothing},
          {flags(lSh, {sh, fnm}), nothing},
          {flags(lSh, fnm), nothing},
          {flags(keyA, none), up},
          {flags(fnKey, none), nothing}}},
        {"right Option down while Shift is held",
         Shortcut::rightOption,
         {{flags(lSh, sh), nothing}, {flags(rAlt, {sh, opt}), down}, {flags(lSh, opt), nothing}}},
        {"chord: Control then Option",
         Shortcut::controlOption,
         {{flags(lCtl, ctl), nothing},
          {flags(lAlt, {ctl, opt}), down},
          {flags(lCtl, opt), up},
          {flags(rCtl, {ctl, opt}), down}}},
        {"chord: with Shift held first it waits for Shift to go",
         Shortcut::controlOption,
         {{flags(lSh, sh), nothing},
          {flags(lCtl, {sh, ctl}), nothing},
          {flags(lAlt, {sh, ctl, opt}), nothing},
          {flags(lSh, {ctl, opt}), down}}},
        {"chord: an extra modifier spoils once, shared with key-downs",
         Shortcut::controlOption,
         {{flags(lCtl, ctl), nothing},
          {flags(lAlt, {ctl, opt}), down},
          {flags(lCmd, {ctl, opt, cmd}), other},
          {flags(lCmd, {ctl, opt}), nothing},
          {flags(lCmd, {ctl, opt, cmd}), nothing},
          {press(keyA), nothing},
          {flags(lAlt, {ctl, cmd}), up},
          {flags(lAlt, {ctl, opt, cmd}), nothing}}},
        {"chord: a key-down spoils first, then an extra modifier reports nothing",
         Shortcut::controlOption,
         {{flags(lAlt, opt), nothing},
          {flags(rCtl, {ctl, opt}), down},
          {press(keyA), other},
          {flags(lSh, {ctl, opt, sh}), nothing},
          {flags(rCtl, {opt, sh}), up}}},
        {"chord: fn held besides is not the chord",
         Shortcut::controlOption,
         {{flags(fnKey, fnm), nothing},
          {flags(lCtl, {fnm, ctl}), nothing},
          {flags(lAlt, {fnm, ctl, opt}), nothing},
          {flags(fnKey, {ctl, opt}), down}}},
        {"assignment while down: no report, then up; the same shortcut gives a fresh down",
         Shortcut::rightShift,
         {{flags(rSh, sh), down},
          {press(keyA), other},
          {Assign{Shortcut::rightShift}, nothing},
          {Released{}, nothing},
          {flags(rSh, none), nothing},
          {flags(rSh, sh), down},
          {press(keyA), other}}},
        {"released() forces up once",
         Shortcut::fn,
         {{Released{}, nothing},
          {flags(fnKey, fnm), down},
          {Released{}, up},
          {Released{}, nothing},
          {flags(fnKey, none), nothing}}},
        {"released() clears the spoiled mark",
         Shortcut::controlOption,
         {{flags(lCtl, {ctl, opt}), down},
          {press(keyA), other},
          {Released{}, up},
          {flags(lCtl, opt), nothing},
          {flags(lCtl, {ctl, opt}), down},
          {press(keyA), other}}},
        {"the escape watch survives an assignment",
         Shortcut::fn,
         {{Watch{true}, nothing}, {Assign{std::nullopt}, nothing}, {press(esc), escape}}},
    };
    for (const Script& script : scripts) {
        run(script);
    }
}

// Each right-hand shortcut against its left-hand twin: the twin alone does nothing, the
// right-hand key toggles while the member stays held.
TEST(ShortcutTracker, RightHandKeysAreToldFromTheirTwins) {
    struct Twin {
        Shortcut shortcut;
        std::uint16_t right, left;
        Modifiers member;
    } twins[] = {
        {Shortcut::rightOption, rAlt, lAlt, opt},
        {Shortcut::rightCommand, rCmd, lCmd, cmd},
        {Shortcut::rightControl, rCtl, lCtl, ctl},
        {Shortcut::rightShift, rSh, lSh, sh},
    };
    for (const Twin& t : twins) {
        const std::string name = std::string(wireName(t.shortcut));
        run({name + ": twin alone",
             t.shortcut,
             {{flags(t.left, t.member), nothing}, {flags(t.left, none), nothing}}});
        run({name + ": right up while twin stays held, then twin up",
             t.shortcut,
             {{flags(t.left, t.member), nothing},
              {flags(t.right, t.member), down},
              {flags(t.right, t.member), up},
              {flags(t.left, none), nothing}}});
        run({name + ": twin pressed and released while right is held",
             t.shortcut,
             {{flags(t.right, t.member), down},
              {flags(t.left, t.member), nothing},
              {flags(t.left, t.member), nothing},
              {flags(t.right, none), up}}});
        run({name + ": other modifiers held do not matter",
             t.shortcut,
             {{flags(fnKey, fnm), nothing},
              {flags(t.right, t.member | fnm), down},
              {flags(t.right, fnm), up}}});
    }
}

TEST(ShortcutTracker, KeyCodeAndCanBeDown) {
    EXPECT_EQ(keyCode(Shortcut::fn), std::nullopt);
    EXPECT_EQ(keyCode(Shortcut::rightOption), 61);
    EXPECT_EQ(keyCode(Shortcut::rightCommand), 54);
    EXPECT_EQ(keyCode(Shortcut::rightControl), 62);
    EXPECT_EQ(keyCode(Shortcut::rightShift), 60);
    EXPECT_EQ(keyCode(Shortcut::controlOption), std::nullopt);

    struct Case {
        Shortcut shortcut;
        Modifiers held;
        bool can;
    } cases[] = {
        {Shortcut::controlOption, opt, false},
        {Shortcut::controlOption, {opt, ctl, sh}, true},
        {Shortcut::controlOption, ctl, false},
        {Shortcut::rightShift, sh, true},
        {Shortcut::rightShift, {cmd, ctl, opt, fnm}, false},
        {Shortcut::fn, fnm, true},
        {Shortcut::fn, none, false},
        {Shortcut::rightOption, {opt, cmd}, true},
        {Shortcut::rightCommand, opt, false},
        {Shortcut::rightControl, ctl, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canBeDown(c.shortcut, c.held), c.can)
            << wireName(c.shortcut) << " " << c.held.rawValue;
    }
}

TEST(Modifiers, BitsAndSetOperations) {
    EXPECT_EQ((Modifiers{fnm, opt, cmd, ctl, sh}).rawValue, 31);
    EXPECT_TRUE(Modifiers{}.isEmpty());
    Modifiers both{opt, ctl};
    EXPECT_TRUE(both.contains(opt));
    EXPECT_FALSE(both.contains({opt, sh}));
    EXPECT_EQ(both.subtracting(opt), ctl);
    EXPECT_TRUE(ctl.isSubset(both));
}
