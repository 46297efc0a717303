// The ports the service keeps while the desktop switches their backends (a server that came
// back): counts never go back, held keys are let go, a started source starts again.
#include "app/Switches.hpp"

#include "clipboard/LazyPasteboard.hpp"
#include "fakes/FakeDesktop.hpp"

#include <gtest/gtest.h>

using namespace pluvo;
using helper::app::SwitchedClipboard;
using helper::app::SwitchedKeySource;

TEST(SwitchedClipboard, ASwitchLooksLikeAChangeAndTheCountNeverGoesBack) {
    pluvo::testing::FakeClipboard first, second;
    SwitchedClipboard clipboard;
    clipboard.switchTo(&first, &first);
    const std::int64_t offered =
        clipboard.prepareForNewContents(core::PasteboardContentsOptions::currentHostOnly);
    EXPECT_TRUE(clipboard.setString("words", core::pasteboardTypeString));
    EXPECT_EQ(clipboard.changeCount(), offered);

    clipboard.switchTo(&second, &second);
    const std::int64_t after = clipboard.changeCount();
    EXPECT_GT(after, offered) << "a paste under way sees the clipboard as taken";
    EXPECT_GT(clipboard.clearContents(), after);

    clipboard.switchTo(nullptr, nullptr);
    EXPECT_FALSE(clipboard.setString("lost", core::pasteboardTypeString));
    EXPECT_EQ(clipboard.pasteboardItems(), core::PasteboardItems{});
    const std::int64_t none = clipboard.clearContents();
    EXPECT_GT(clipboard.clearContents(), none) << "clears still count";
    EXPECT_FALSE(clipboard.canTellReader());
    EXPECT_FALSE(clipboard.handOver(0.1));
}

TEST(SwitchedClipboard, ASwitchLeavesABackendMadeAtItsFirstUseUnmade) {
    // The primary selection's backend is made at the first paste that reads it; until then it
    // must not exist (on Wayland it would hear every change of the clipboard a second time).
    int made = 0;
    pluvo::testing::FakeClipboard primary;
    helper::clipboard::LazyPasteboard lazy([&]() -> std::unique_ptr<core::Pasteboard> {
        ++made;
        return std::make_unique<pluvo::testing::FakeClipboard>();
    });
    SwitchedClipboard selection;
    selection.switchTo(&primary, nullptr);
    const std::int64_t before = selection.changeCount();
    selection.switchTo(&lazy, nullptr);
    EXPECT_EQ(made, 0);
    EXPECT_GT(selection.changeCount(), before);
    EXPECT_EQ(made, 1);
}

TEST(SwitchedKeySource, AStartedSourceStartsAgainWithTheSameWishAndLetsGoOfItsKeys) {
    pluvo::testing::FakeKeySource first, second;
    SwitchedKeySource keys;
    keys.switchTo(&first);
    std::vector<core::RawKey> seen;
    keys.want(core::Shortcut::rightOption, true);
    ASSERT_TRUE(keys.start([&](const core::RawKey& key) { seen.push_back(key); }));
    first.press(108);

    keys.switchTo(&second);
    EXPECT_FALSE(first.sink) << "the old backend is stopped";
    ASSERT_TRUE(second.sink) << "the new one is started";
    second.press(64);
    using Action = core::RawKey::Action;
    EXPECT_EQ(seen, (std::vector<core::RawKey>{
                        {108, Action::press}, {108, Action::release}, {64, Action::press}}))
        << "the key held through the old backend is let go";

    keys.stop();
    keys.switchTo(&first);
    EXPECT_FALSE(first.sink) << "a stopped source stays stopped";
}
