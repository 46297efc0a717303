#include "keys/CarbonFnAction.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using pluvo::helper::keys::CarbonFnAction;

TEST(CarbonFnAction, NoObjectWithoutTheLibraryOrItsFunctions) {
    EXPECT_EQ(CarbonFnAction::make("/System/Library/Frameworks/Carbon.framework/Carbon"), nullptr);
    EXPECT_EQ(CarbonFnAction::make("/nonexistent/libfn.so"), nullptr);
    // A library that loads but exports neither function.
    EXPECT_EQ(CarbonFnAction::make("libm.so.6"), nullptr);
}

TEST(CarbonFnAction, ReachesTheActionAndTheUsersChoiceThroughTheLibrary) {
    unsetenv("PLUVO_FN_STUB_STATE"); // the stand-in keeps its state in memory
    auto action = CarbonFnAction::make(PLUVO_FN_STUB_LIBRARY);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->current(), 2);
    EXPECT_TRUE(action->isChosen());
    action->forgetChoice();
    EXPECT_FALSE(action->isChosen());
    EXPECT_EQ(action->current(), 1); // the default
    action->forgetChoice();          // no value to remove: still none, no failure
    EXPECT_FALSE(action->isChosen());
    action->set(1); // a value equal to the default is still the user's own
    EXPECT_TRUE(action->isChosen());
    action->set(0);
    EXPECT_EQ(action->current(), 0);
}
