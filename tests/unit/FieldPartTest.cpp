#include "atspi/FieldPart.hpp"

#include <gtest/gtest.h>

using pluvo::helper::atspi::withoutFillers;

TEST(GeckoText, DropsTheFillerAfterEachCharacterBeyondTheBasicPlane) {
    const std::string emoji = "\xF0\x9F\x98\x80", filler = "\xEF\xBB\xBF";
    struct Case {
        std::string in;
        bool startsInside;
        std::string out;
    } cases[] = {
        {"a" + emoji + filler + "b", false, "a" + emoji + "b"},
        {emoji + filler + emoji + filler, false, emoji + emoji},
        // A filler of the text's own stays when it does not follow such a character.
        {"a" + filler + "b", false, "a" + filler + "b"},
        {emoji + filler + filler, false, emoji + filler},
        // The range starts on the second half of a character.
        {filler + "ab", true,
         "\xED\xB0\x80"
         "ab"},
        {filler + "ab", false, filler + "ab"},
        {"", true, ""},
        {"\xF0\x9F", false, "\xF0\x9F"}, // a cut-off sequence is copied as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withoutFillers(c.in, c.startsInside), c.out);
    }
}
