#include "atspi/FieldPart.hpp"

#include "atspi/EditorText.hpp"

#include <gtest/gtest.h>
#include <optional>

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

// A web editor as a browser shows it: each element's text holds one U+FFFC for each element
// inside it, and each element has its own selection and caret, or none (-1).
namespace {

using pluvo::core::TextRange;
using pluvo::helper::atspi::EditorNode;
using pluvo::helper::atspi::readEditor;

const std::string obj = "\xEF\xBF\xBC"; // U+FFFC

struct FakeElement {
    std::string text;
    bool block = true;
    std::vector<FakeElement> children = {};
    std::optional<std::pair<std::int64_t, std::int64_t>> selection = std::nullopt;
    std::int64_t caret = -1;
    bool answers = true;
};

class FakeNode final : public EditorNode {
public:
    FakeNode(const FakeElement& element, int& reads) : element_(element), reads_(reads) {}
    std::optional<std::string> text() override {
        ++reads_;
        return element_.answers ? std::optional(element_.text) : std::nullopt;
    }
    std::unique_ptr<EditorNode> child(int ordinal) override {
        if (ordinal < 0 || ordinal >= static_cast<int>(element_.children.size())) {
            return nullptr;
        }
        return std::make_unique<FakeNode>(element_.children[ordinal], reads_);
    }
    bool isBlock() override { return element_.block; }
    std::optional<std::pair<std::int64_t, std::int64_t>> selection() override {
        return element_.selection;
    }
    std::optional<std::int64_t> caret() override {
        return element_.caret >= 0 ? std::optional(element_.caret) : std::nullopt;
    }

private:
    const FakeElement& element_;
    int& reads_;
};

FakeElement paragraph(std::string text, std::vector<FakeElement> children = {}) {
    return {.text = std::move(text), .children = std::move(children)};
}

} // namespace

struct EditorCase {
    const char* name;
    FakeElement host;
    std::string text;
    std::optional<TextRange> selection;
};

// <p>first para</p><p>second <a>link</a> end</p><div>third</div>
FakeElement sample(std::optional<std::pair<std::int64_t, std::int64_t>> hostSelection,
                   std::int64_t hostCaret,
                   std::optional<std::pair<std::int64_t, std::int64_t>> secondSelection,
                   std::int64_t secondCaret,
                   std::optional<std::pair<std::int64_t, std::int64_t>> linkSelection,
                   std::int64_t linkCaret) {
    FakeElement link{
        .text = "link", .block = false, .selection = linkSelection, .caret = linkCaret};
    FakeElement second = paragraph("second " + obj + " end", {link});
    second.selection = secondSelection;
    second.caret = secondCaret;
    FakeElement host =
        paragraph(obj + obj + obj, {paragraph("first para"), second, paragraph("third")});
    host.selection = hostSelection;
    host.caret = hostCaret;
    return host;
}

TEST(EditorText, JoinsBlocksAndFollowsTheCaretAndSelectionDownToTheirElements) {
    const std::string joined = "first para\nsecond link end\nthird";
    const std::string emoji = "\xF0\x9F\x98\x80", filler = "\xEF\xBB\xBF";
    FakeElement geckoHost = paragraph(
        obj + obj, {paragraph("a" + emoji + filler + "b"), paragraph(emoji + filler + "c")});
    geckoHost.caret = 1;
    geckoHost.children[1].caret = 2;
    FakeElement inline_ = paragraph("x" + obj + "y", {FakeElement{.text = "in", .block = false}});
    inline_.caret = 3;
    EditorCase cases[] = {
        // From "ond" in the second paragraph to the middle of the link: the host's selection
        // names the second paragraph's U+FFFC, the paragraph's ends at the link's.
        {"selection", sample({{1, 2}}, 1, {{3, 8}}, 7, {{0, 2}}, 2), joined, TextRange{14, 6}},
        // Across paragraphs: from the first into the third.
        {"across", sample({{0, 3}}, 2, std::nullopt, -1, std::nullopt, -1), joined, std::nullopt},
        // A caret at the end of the first paragraph, and at the start of the third.
        {"caret", sample(std::nullopt, 0, std::nullopt, -1, std::nullopt, -1), joined,
         std::nullopt},
        {"caret in the link", sample(std::nullopt, 1, std::nullopt, 7, std::nullopt, 3), joined,
         TextRange{21, 0}},
        // A caret the paragraph does not hold stays before it.
        {"caret before", sample(std::nullopt, 2, std::nullopt, -1, std::nullopt, -1), joined,
         TextRange{27, 0}},
        // Gecko's fillers are dropped, and positions count UTF-16 code units.
        {"gecko", geckoHost, "a" + emoji + "b\n" + emoji + "c", TextRange{5 + 2, 0}},
        // A link inside a line adds no break.
        {"inline", inline_, "xiny", TextRange{4, 0}},
    };
    cases[1].host.children[0].selection = {{6, 10}};
    cases[1].host.children[2].selection = {{0, 2}};
    cases[1].selection = TextRange{6, 23};
    cases[2].host.children[0].caret = 10;
    cases[2].selection = TextRange{10, 0};
    for (auto& c : cases) {
        int reads = 0;
        FakeNode node(c.host, reads);
        auto editor = readEditor(node, std::string(c.name) == "gecko", 300, [] { return false; });
        EXPECT_EQ(editor.text, c.text) << c.name;
        EXPECT_EQ(editor.selection, c.selection) << c.name;
        EXPECT_TRUE(editor.complete) << c.name;
    }
}

TEST(EditorText, StopsAtTheBudgetAndSaysTheTextIsIncomplete) {
    FakeElement host;
    for (int i = 0; i < 50; ++i) {
        host.text += obj;
        host.children.push_back(paragraph("line " + std::to_string(i)));
    }
    host.caret = 0;
    host.children[0].caret = 2;
    int reads = 0;
    FakeNode node(host, reads);
    auto editor = readEditor(node, false, 10, [] { return false; });
    EXPECT_FALSE(editor.complete);
    EXPECT_LE(reads, 11);
    EXPECT_EQ(editor.selection, (TextRange{2, 0}));

    int calls = 0;
    reads = 0;
    auto late = readEditor(node, false, 300, [&] { return ++calls > 3; });
    EXPECT_FALSE(late.complete);
    EXPECT_LE(reads, 4);

    // An element that does not answer leaves the text incomplete too.
    host.children[7].answers = false;
    EXPECT_FALSE(readEditor(node, false, 300, [] { return false; }).complete);
}

// LibreOffice counts its paragraphs' offsets in UTF-16 code units: a caret and a selection
// after an emoji are followed to the same characters as a code point count would.
TEST(EditorText, FollowsOffsetsCountedInUtf16CodeUnits) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Paragraphs "a😀bc" and "d😀e": from after "a😀b" (4 units) to after "d😀" (3 units).
    FakeElement host =
        paragraph(obj + obj, {paragraph("a" + emoji + "bc"), paragraph("d" + emoji + "e")});
    host.selection = {{0, 2}};
    host.children[0].selection = {{4, 5}};
    host.children[1].selection = {{0, 3}};
    host.children[1].caret = 3;
    int reads = 0;
    FakeNode node(host, reads);
    auto editor = readEditor(
        node, false, 300, [] { return false; }, true);
    EXPECT_EQ(editor.text, "a" + emoji + "bc\nd" + emoji + "e");
    // In UTF-16 code units of the joined text: 'c' starts at 4, "d😀" ends at 9.
    EXPECT_EQ(editor.selection, (TextRange{4, 5}));

    host.selection.reset();
    host.caret = 1;
    editor = readEditor(
        node, false, 300, [] { return false; }, true);
    EXPECT_EQ(editor.selection, (TextRange{9, 0}));
}

// Chromium's selection: each offset comes as the characters in as many UTF-16 code units, and
// as [0, 0] where that falls inside a pair; the caret comes right.
TEST(ChromiumSelection, IsPutRightWhereTheCaretTellsHow) {
    using pluvo::helper::atspi::chromiumSelection;
    const std::string e = "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string text;
        std::int64_t start, end, caret;
        std::optional<TextRange> want;
    } cases[] = {
        // The page holds [3, 5] of "a😀bcdef", the caret at its end.
        {"after an emoji", "a" + e + "bcdef", 2, 4, 5, TextRange{3, 2}},
        // The caret at the start (a selection made backwards).
        {"backwards", "a" + e + "bcdef", 2, 4, 3, TextRange{3, 2}},
        // An emoji before the end, none before the start: [1, 6] of "ab😀cd😀ef".
        {"end only", "ab" + e + "cd" + e + "ef", 1, 5, 6, TextRange{1, 5}},
        // No emoji before either end: as it came.
        {"no emoji", "abcdef" + e, 1, 3, 3, TextRange{1, 2}},
        // A Chromium without the fault: the caret at an end as it came.
        {"right already", "a" + e + "bcdef", 3, 5, 5, TextRange{3, 2}},
        // An end lost inside a pair, or a caret at neither: only the caret is known.
        {"lost end", "ab" + e + "cd", 0, 0, 3, std::nullopt},
        {"caret elsewhere", "a" + e + "bcdef", 2, 4, 6, std::nullopt},
        // The caret at the start as it came and the corrected end alike: no telling.
        {"ambiguous", e + "x" + e + "y", 1, 2, 2, std::nullopt},
        // A text shorter than the selection's end tells nothing.
        {"short text", "ab", 1, 4, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chromiumSelection(c.start, c.end, c.caret, c.text), c.want) << c.name;
    }
}
