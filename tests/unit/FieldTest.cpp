#include "pluvo/core/Field.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace pluvo::core;

namespace {

// An element that answers from a script and notes every query it gets, in order.
struct ScriptedPart : FocusedPart {
    std::optional<std::string> roleAnswer = "AXTextField";
    std::optional<std::string> subroleAnswer;
    std::optional<TextRange> selectionAnswer = TextRange{0, 0};
    std::optional<std::int64_t> countAnswer;
    // Range reads answer from `content` (in the part's unit); out-of-range reads fail.
    std::string content;
    TextUnit unit = TextUnit::utf16;
    bool rangeReadsFail = false;
    bool selectedReadFails = false;
    std::optional<std::string> valueAnswer;

    mutable std::vector<std::string> queries;

    std::optional<std::string> role() const override {
        queries.push_back("role");
        return roleAnswer;
    }
    std::optional<std::string> subrole() const override {
        queries.push_back("subrole");
        return subroleAnswer;
    }
    std::optional<TextRange> selection() const override {
        queries.push_back("selection");
        return selectionAnswer;
    }
    std::optional<std::int64_t> characterCount() const override {
        queries.push_back("characterCount");
        return countAnswer;
    }
    std::optional<std::string> text(std::int64_t location, std::int64_t length) const override {
        queries.push_back("text(" + std::to_string(location) + "," + std::to_string(length) + ")");
        bool isSelected =
            selectionAnswer && location == selectionAnswer->location && selectionAnswer->length > 0;
        if (rangeReadsFail || (selectedReadFails && isSelected) || location < 0 ||
            location > unitLength(content, unit)) {
            return std::nullopt;
        }
        return unitSlice(content, location, length, unit);
    }
    std::optional<std::string> value() const override {
        queries.push_back("value");
        return valueAnswer;
    }
};

// Text whose every code unit names its own position: unit i is 'a' + i % 26.
std::string letters(std::int64_t count) {
    std::string s;
    for (std::int64_t i = 0; i < count; ++i) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

std::string units(const std::string& text, std::int64_t from, std::int64_t to) {
    return unitSlice(text, from, to - from, TextUnit::utf16);
}

const std::vector<std::string> classified{"role", "subrole", "role", "selection"};

std::vector<std::string> classifiedThen(std::vector<std::string> more) {
    std::vector<std::string> all = classified;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

} // namespace

TEST(ReadField, WithoutAPartThereIsNoFocus) {
    EXPECT_EQ(readField(nullptr), FieldReading{FieldStatus::noFocus});
}

TEST(ReadField, ClassifiesBeforeReadingAndAsksNoMoreThanItNeeds) {
    struct Case {
        const char* name;
        std::optional<std::string> role, subrole;
        std::optional<TextRange> selection;
        FieldStatus status;
        std::vector<std::string> queries;
    } cases[] = {
        {"secure role",
         "AXSecureTextField",
         std::nullopt,
         TextRange{0, 0},
         FieldStatus::secure,
         {"role"}},
        {"secure subrole",
         "AXTextField",
         "AXSecureTextField",
         TextRange{0, 0},
         FieldStatus::secure,
         {"role", "subrole"}},
        {"secure subrole on any role",
         std::nullopt,
         "AXSecureTextField",
         TextRange{0, 0},
         FieldStatus::secure,
         {"role", "subrole"}},
        {"no role",
         std::nullopt,
         std::nullopt,
         TextRange{0, 0},
         FieldStatus::notTextField,
         {"role", "subrole", "role"}},
        {"role in other case",
         "AXTextfield",
         std::nullopt,
         TextRange{0, 0},
         FieldStatus::notTextField,
         {"role", "subrole", "role"}},
        {"button",
         "AXButton",
         "AXTextField",
         TextRange{0, 0},
         FieldStatus::notTextField,
         {"role", "subrole", "role"}},
        {"web area",
         "AXWebArea",
         std::nullopt,
         TextRange{0, 0},
         FieldStatus::notTextField,
         {"role", "subrole", "role"}},
        {"no selection", "AXTextArea", std::nullopt, std::nullopt, FieldStatus::noCursor,
         classified},
        {"negative location", "AXComboBox", std::nullopt, TextRange{-1, 0}, FieldStatus::noCursor,
         classified},
        {"negative length", "AXSearchField", std::nullopt, TextRange{3, -2}, FieldStatus::noCursor,
         classified},
    };
    for (const auto& c : cases) {
        ScriptedPart part;
        part.roleAnswer = c.role;
        part.subroleAnswer = c.subrole;
        part.selectionAnswer = c.selection;
        part.countAnswer = 10;
        part.content = letters(10);
        EXPECT_EQ(readField(&part), FieldReading{c.status}) << c.name;
        EXPECT_EQ(part.queries, c.queries) << c.name;
    }
}

TEST(ReadField, EveryTextRoleIsRead) {
    for (const char* role : {"AXTextArea", "AXTextField", "AXComboBox", "AXSearchField"}) {
        ScriptedPart part;
        part.roleAnswer = role;
        part.content = "abc";
        part.countAnswer = 3;
        EXPECT_EQ(readField(&part).status, FieldStatus::read) << role;
    }
    EXPECT_EQ(textRoles().size(), 4u);
}

TEST(ReadField, CutsWindowsAroundTheSelectionByRange) {
    struct Case {
        const char* name;
        std::int64_t textLength;
        TextRange selection;
        std::optional<std::int64_t> count;
        FieldReading expected;
        std::vector<std::string> reads;
    };
    std::string text = letters(2000);
    Case cases[] = {
        {"cursor at the start",
         400,
         {0, 0},
         400,
         {FieldStatus::read, "", std::nullopt, units(text, 0, 150)},
         {"characterCount", "text(0,150)"}},
        {"cursor at 700",
         1000,
         {700, 0},
         1000,
         {FieldStatus::read, units(text, 200, 700), std::nullopt, units(text, 700, 850)},
         {"text(200,500)", "characterCount", "text(700,150)"}},
        {"cursor at 500 reads from 0",
         1000,
         {500, 0},
         1000,
         {FieldStatus::read, units(text, 0, 500), std::nullopt, units(text, 500, 650)},
         {"text(0,500)", "characterCount", "text(500,150)"}},
        {"cursor at the end",
         300,
         {300, 0},
         300,
         {FieldStatus::read, units(text, 0, 300)},
         {"text(0,300)", "characterCount"}},
        {"no character count",
         300,
         {100, 5},
         std::nullopt,
         {FieldStatus::read, units(text, 0, 100), units(text, 100, 105)},
         {"text(0,100)", "text(100,5)", "characterCount"}},
        {"long selection",
         2000,
         {10, 1200},
         2000,
         {FieldStatus::read, units(text, 0, 10), units(text, 10, 1010), units(text, 1210, 1360)},
         {"text(0,10)", "text(10,1000)", "characterCount", "text(1210,150)"}},
        {"one unit left after the selection",
         20,
         {5, 14},
         20,
         {FieldStatus::read, units(text, 0, 5), units(text, 5, 19), units(text, 19, 20)},
         {"text(0,5)", "text(5,14)", "characterCount", "text(19,1)"}},
        {"count smaller than the selection end",
         20,
         {5, 10},
         12,
         {FieldStatus::read, units(text, 0, 5), units(text, 5, 15)},
         {"text(0,5)", "text(5,10)", "characterCount"}},
        {"selection past the end is read as the element answers",
         20,
         {15, 10},
         20,
         {FieldStatus::read, units(text, 0, 15), units(text, 15, 20)},
         {"text(0,15)", "text(15,10)", "characterCount"}},
    };
    for (const auto& c : cases) {
        ScriptedPart part;
        part.content = units(text, 0, c.textLength);
        part.selectionAnswer = c.selection;
        part.countAnswer = c.count;
        EXPECT_EQ(readField(&part), c.expected) << c.name;
        EXPECT_EQ(part.queries, classifiedThen(c.reads)) << c.name;
    }
}

TEST(ReadField, FallsBackToTheWholeValueOnlyWhenTheBeforeWindowFails) {
    std::string text = letters(700);
    struct Case {
        const char* name;
        TextRange selection;
        std::optional<std::string> value;
        FieldReading expected;
        std::vector<std::string> reads;
    } cases[] = {
        {"windows cut from the value",
         {600, 20},
         text,
         {FieldStatus::read, units(text, 100, 600), units(text, 600, 620), units(text, 620, 700)},
         {"text(100,500)", "text(600,20)", "characterCount", "text(620,80)", "value"}},
        {"selection clipped to the value",
         {690, 50},
         text,
         {FieldStatus::read, units(text, 190, 690), units(text, 690, 700)},
         {"text(190,500)", "text(690,50)", "characterCount", "value"}},
        {"cursor at the end of the value",
         {700, 0},
         text,
         {FieldStatus::read, units(text, 200, 700)},
         {"text(200,500)", "characterCount", "value"}},
        {"no value",
         {5, 0},
         std::nullopt,
         {FieldStatus::unreadable},
         {"text(0,5)", "characterCount", "text(5,150)", "value"}},
        {"value shorter than the location",
         {701, 0},
         text,
         {FieldStatus::unreadable},
         {"text(201,500)", "characterCount", "value"}},
        {"cursor at 0 never needs the value",
         {0, 3},
         text,
         {FieldStatus::read, ""},
         {"text(0,3)", "characterCount", "text(3,150)"}},
    };
    for (const auto& c : cases) {
        ScriptedPart part;
        part.rangeReadsFail = true;
        part.selectionAnswer = c.selection;
        part.countAnswer = 700;
        part.valueAnswer = c.value;
        EXPECT_EQ(readField(&part), c.expected) << c.name;
        EXPECT_EQ(part.queries, classifiedThen(c.reads)) << c.name;
    }
}

TEST(ReadField, AFailedSelectedReadLeavesOnlyThatWindowAbsent) {
    ScriptedPart part;
    part.content = "Hello, world";
    part.selectionAnswer = TextRange{7, 5};
    part.selectedReadFails = true;
    part.countAnswer = 12;
    part.valueAnswer = "never asked";
    EXPECT_EQ(readField(&part), (FieldReading{FieldStatus::read, "Hello, "}));
    EXPECT_EQ(part.queries, classifiedThen({"text(0,7)", "text(7,5)", "characterCount"}));
}

TEST(ReadField, PositionsAtTheEndsOfTheIntegerRangeDoNotWrap) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    {
        // The selection's end lies past the largest position: nothing can follow it.
        ScriptedPart part;
        part.content = "abc";
        part.selectionAnswer = TextRange{1, max};
        part.countAnswer = max;
        EXPECT_EQ(readField(&part), (FieldReading{FieldStatus::read, "a", "bc"}));
        EXPECT_EQ(part.queries, classifiedThen({"text(0,1)", "text(1,1000)", "characterCount"}));
    }
    {
        ScriptedPart part;
        part.content = "abc";
        part.selectionAnswer = TextRange{1, 1};
        part.countAnswer = min;
        EXPECT_EQ(readField(&part), (FieldReading{FieldStatus::read, "a", "b"}));
    }
    {
        ScriptedPart part;
        part.selectionAnswer = TextRange{max, max};
        part.countAnswer = max;
        part.rangeReadsFail = true;
        part.valueAnswer = "short";
        EXPECT_EQ(readField(&part), FieldReading{FieldStatus::unreadable});
    }
}

TEST(ReadField, CutsTheValueInThePartsUnit) {
    // "a😀b😀c": UTF-16 units a=0, 😀=1-2, b=3, 😀=4-5, c=6; code points a=0 😀=1 b=2 😀=3 c=4.
    const std::string value = "a\xF0\x9F\x98\x80"
                              "b\xF0\x9F\x98\x80"
                              "c";
    {
        ScriptedPart part;
        part.rangeReadsFail = true;
        part.valueAnswer = value;
        part.selectionAnswer = TextRange{3, 1};
        EXPECT_EQ(readField(&part), (FieldReading{FieldStatus::read, "a\xF0\x9F\x98\x80", "b",
                                                  "\xF0\x9F\x98\x80"
                                                  "c"}));
    }
    {
        // A cut through a pair keeps the half as its own surrogate sequence.
        ScriptedPart part;
        part.rangeReadsFail = true;
        part.valueAnswer = value;
        part.selectionAnswer = TextRange{2, 3};
        EXPECT_EQ(readField(&part), (FieldReading{FieldStatus::read, "a\xED\xA0\xBD",
                                                  "\xED\xB8\x80"
                                                  "b\xED\xA0\xBD",
                                                  "\xED\xB8\x80"
                                                  "c"}));
    }
    {
        ScriptedPart part;
        part.rangeReadsFail = true;
        part.valueAnswer = value;
        part.selectionAnswer = TextRange{2, 1};
        EXPECT_EQ(readField(&part, TextUnit::codePoint),
                  (FieldReading{FieldStatus::read, "a\xF0\x9F\x98\x80", "b",
                                "\xF0\x9F\x98\x80"
                                "c"}));
    }
}

TEST(LimitWindows, CutsEachWindowToItsUtf16Limit) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string many; // 600 characters, 1200 UTF-16 code units
    for (int i = 0; i < 600; ++i) {
        many += emoji;
    }
    FieldReading reading{FieldStatus::read, "x" + many, many + "y", "z" + many};
    FieldReading limited = limitWindows(reading);
    EXPECT_EQ(unitLength(*limited.before, TextUnit::utf16), 500);
    EXPECT_EQ(*limited.before, unitSlice(many, 700, 500, TextUnit::utf16));
    EXPECT_EQ(unitLength(*limited.selected, TextUnit::utf16), 1000);
    EXPECT_EQ(*limited.selected, unitSlice(many, 0, 1000, TextUnit::utf16));
    // 150 units: "z", 74 whole emoji and the first half of the next.
    EXPECT_EQ(unitLength(*limited.after, TextUnit::utf16), 150);
    EXPECT_EQ(limited.after->substr(limited.after->size() - 3), "\xED\xA0\xBD");

    FieldReading small{FieldStatus::read, "", std::nullopt, "abc"};
    EXPECT_EQ(limitWindows(small), small);
}

TEST(TextUnits, CountAndCutInEitherUnit) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z"; // a é 😀 z
    EXPECT_EQ(unitLength(text, TextUnit::utf16), 5);
    EXPECT_EQ(unitLength(text, TextUnit::codePoint), 4);
    EXPECT_EQ(unitLength("\xED\xA0\xBD", TextUnit::utf16), 1); // a lone surrogate
    EXPECT_EQ(unitLength("\xFF\xFE", TextUnit::utf16), 2);     // bytes that are not UTF-8
    struct Case {
        std::int64_t start, length;
        TextUnit unit;
        std::string out;
    } cases[] = {
        {0, 2, TextUnit::utf16, "a\xC3\xA9"},
        {2, 2, TextUnit::utf16, "\xF0\x9F\x98\x80"},
        {2, 1, TextUnit::utf16, "\xED\xA0\xBD"},
        {3, 2, TextUnit::utf16, "\xED\xB8\x80z"},
        {3, 0, TextUnit::utf16, ""},
        {4, 100, TextUnit::utf16, "z"},
        {5, 1, TextUnit::utf16, ""},
        {-3, 4, TextUnit::utf16, "a\xC3\xA9\xF0\x9F\x98\x80"},
        {2, 1, TextUnit::codePoint, "\xF0\x9F\x98\x80"},
        {1, std::numeric_limits<std::int64_t>::max(), TextUnit::codePoint,
         "\xC3\xA9\xF0\x9F\x98\x80z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unitSlice(text, c.start, c.length, c.unit), c.out) << c.start << "+" << c.length;
    }
}

TEST(TextUnits, AHalfPairReachesTheWireAsAReplacementCharacter) {
    FieldReading reading =
        limitWindows({FieldStatus::read, "", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", std::nullopt});
    reading.selected = utf16Head(*reading.selected, 3);
    std::string line = encodeLine({Event::field{"f", reading}});
    EXPECT_EQ(line, "{\"before\":\"\",\"event\":\"field\",\"id\":\"f\",\"selected\":"
                    "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\",\"status\":\"read\"}");
}
