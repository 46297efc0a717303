// The focused element of an application, seen through AT-SPI as the reading rules expect it:
// roles in the rules' vocabulary and text positions in the toolkit's own counting.
#pragma once

#include "Atspi.hpp"
#include "EditorText.hpp"
#include "pluvo/core/Field.hpp"

namespace pluvo::helper::atspi {

class FieldPart : public core::FocusedPart {
public:
    FieldPart(Element element, Calls& calls, const Toolkit& toolkit)
        : element_(std::move(element)), calls_(&calls), counting_(toolkit.counting),
          chromium_(toolkit.chromium) {}

    // Each answer is one query of the element (two for the role of a text: its role and
    // whether it holds several lines); the role and the count are asked once and remembered,
    // and where positions are code points the texts of a reading come in one query.
    std::optional<std::string> role() const override;
    // AT-SPI has no subrole: a password field is known by its role alone.
    std::optional<std::string> subrole() const override;
    std::optional<core::TextRange> selection() const override;
    std::optional<std::int64_t> characterCount() const override;
    std::optional<std::string> text(std::int64_t location, std::int64_t length) const override;
    std::optional<std::string> value() const override;

    // The unit in which this element's positions are counted.
    core::TextUnit unit() const;

    // The elements of a web editor read at most, and the time they may take, in seconds.
    static constexpr int editorElementBudget = 300;
    static constexpr double editorReadingLimit = 0.25;
    // Of a document read paragraph by paragraph, the paragraphs read before and after the
    // focused one at most.
    static constexpr int paragraphsAround = 64;
    // Chromium's selection is put right only where its text up to the selection's end is
    // no longer than this many characters.
    static constexpr std::int64_t chromiumTextLimit = 1 << 16;

private:
    // The text of [start, end) (to the end for -1), without a toolkit's quirks.
    std::optional<std::string> range(std::int64_t start, std::int64_t end) const;
    std::string withCutPairs(std::string text, std::int64_t start, std::int64_t end) const;
    // The editor below the element, read on first use.
    const EditorText& editor() const;
    // The document whose paragraphs are read together with the focused one, where the
    // element is a paragraph of a document without a text of its own (LibreOffice Writer);
    // else null.
    Element paragraphDocument() const;
    // Chromium's selection [start, end) put right, or the caret alone where that cannot be
    // done reliably.
    core::TextRange chromiumSelection(std::int64_t start, std::int64_t end) const;
    // Where positions are code points, the first text asked for is read together with all a
    // reading asks for after it, up to the window after the selection, in one query; later
    // ranges inside it come from it. None where that does not apply.
    std::optional<std::string> fromWindow(std::int64_t location, std::int64_t length) const;

    Element element_;
    Calls* calls_;
    TextCounting counting_;
    bool chromium_;
    // Whether the element is the editing host of a web editor, as its role said, and its role.
    mutable bool editingHost_ = false;
    mutable AtspiRole atspiRole_ = ATSPI_ROLE_INVALID;
    mutable std::optional<EditorText> editor_;
    mutable std::optional<std::optional<std::string>> role_;
    // What this reading has learnt: the selection, the count, and the text read at once.
    mutable std::optional<core::TextRange> selection_;
    mutable std::optional<std::int64_t> count_;
    struct Window {
        std::int64_t start;
        std::int64_t length; // in code points
        std::string text;
    };
    mutable std::optional<Window> window_;
    mutable bool windowTried_ = false;
};

// Chromium converts the offsets of its selection from UTF-16 code units to characters once too
// often: an offset of c characters comes as the number of characters in the first c UTF-16
// code units of the text, and a selection whose end falls inside a character beyond U+FFFF
// that way comes as [0, 0]. Its caret comes right. Given the selection [start, end) as it came,
// the caret and the text up to the selection's end at least, the selection as the page holds
// it: put right where the caret is at an end of the corrected selection and at neither end of
// the one that came, as it came where the reverse holds (a Chromium without the fault) or
// where no character beyond U+FFFF precedes an end; none where the caret cannot tell.
std::optional<core::TextRange> chromiumSelection(std::int64_t start, std::int64_t end,
                                                 std::int64_t caret, std::string_view text);

// Gecko's text with the U+FEFF filler after each character beyond U+FFFF taken out. When
// `startsInside` says the range does not start at the beginning of the text, a filler at its
// very start stands for the second half of a character the range cuts through: it becomes a
// surrogate of its own, as a cut of UTF-16 text would leave it.
std::string withoutFillers(std::string_view text, bool startsInside);

} // namespace pluvo::helper::atspi
