/*
 * Answers questions about a focused AT-SPI text element: its role, value, text ranges, character
 * count and selection. Plain text elements are read with single AT-SPI text calls. An editable
 * editing host, or a paragraph of an editable document holding its paragraphs as children, is
 * instead read through readEditor, with AtspiEditorNode or ParagraphsNode as the tree, and cached
 * once as editor_. role() sets editingHost_ and atspiRole_, which the other methods branch on, so
 * their answers follow the editor only once role() has run. Offsets are fitted to the element's
 * counting: fillers after characters beyond U+FFFF are dropped, ranges cut inside a pair are
 * reread one unit wider, and selections from an element with the chromium flag are checked against
 * the caret.
 */
#include "FieldPart.hpp"

#include "AtspiLibrary.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>

namespace pluvo::helper::atspi {

namespace {

constexpr std::string_view filler = "\xEF\xBB\xBF"; // U+FEFF

AtspiText* textOf(const Element& element) {
    return reinterpret_cast<AtspiText*>(element.get());
}

// The element's text of [start, end) (to the end for -1), as the toolkit sends it.
std::optional<std::string> textBetween(const Element& element, std::int64_t start, std::int64_t end,
                                       Calls& calls) {
    // The lambda reports a null text as failure; the string is copied before g_free, which also
    // accepts null, and an end of -1 reads to the end.
    gchar* text = nullptr;
    bool answered = calls.run(elementTimeoutMs, [&](GError** error) {
        text = calls.lib().atspi_text_get_text(textOf(element), static_cast<gint>(start),
                                               static_cast<gint>(end), error);
        return text != nullptr;
    });
    std::optional<std::string> result;
    if (answered) {
        result = text;
    }
    g_free(text);
    return result;
}

std::optional<std::pair<std::int64_t, std::int64_t>> reportedSelection(const Element& element,
                                                                       Calls& calls) {
    AtspiText* text = textOf(element);
    // Zero selections counts as none, like a failed call; otherwise only the first selection is
    // read, its ends in the order the toolkit gives them.
    int selections = 0;
    if (!calls.run(elementTimeoutMs, [&](GError** error) {
            selections = calls.lib().atspi_text_get_n_selections(text, error);
            return selections > 0;
        })) {
        return std::nullopt;
    }
    AtspiRange* range = nullptr;
    bool answered = calls.run(elementTimeoutMs, [&](GError** error) {
        range = calls.lib().atspi_text_get_selection(text, 0, error);
        return range != nullptr;
    });
    std::optional<std::pair<std::int64_t, std::int64_t>> result;
    if (answered) {
        result.emplace(range->start_offset, range->end_offset);
    }
    g_free(range);
    return result;
}

std::optional<std::int64_t> caretOf(const Element& element, Calls& calls) {
    int caret = -1;
    if (!calls.run(elementTimeoutMs, [&](GError** error) {
            caret = calls.lib().atspi_text_get_caret_offset(textOf(element), error);
            return caret >= 0;
        })) {
        return std::nullopt;
    }
    return caret;
}

// An element of a web editor over AT-SPI.
class AtspiEditorNode final : public EditorNode {
public:
    // calls is held by pointer and must outlive the node; it is passed on to each child made here,
    // as is the chromium flag.
    AtspiEditorNode(Element element, Calls& calls, bool chromium = false)
        : element_(std::move(element)), calls_(&calls), chromium_(chromium) {}

    std::optional<std::string> text() override { return textBetween(element_, 0, -1, *calls_); }

    std::unique_ptr<EditorNode> child(int ordinal) override {
        // The ordinal-th hyperlink of the element stands for its ordinal-th U+FFFC, and its object
        // at index 0 is the child, adopted so the node owns it; any failed step gives no child.
        Ref<AtspiHyperlink> link;
        calls_->run(elementTimeoutMs, [&](GError** error) {
            link = Ref<AtspiHyperlink>::adopt(calls_->lib().atspi_hypertext_get_link(
                reinterpret_cast<AtspiHypertext*>(element_.get()), ordinal, error));
            return static_cast<bool>(link);
        });
        if (!link) {
            return nullptr;
        }
        AtspiAccessible* object = nullptr;
        calls_->run(elementTimeoutMs, [&](GError** error) {
            object = calls_->lib().atspi_hyperlink_get_object(link.get(), 0, error);
            return object != nullptr;
        });
        if (!object) {
            return nullptr;
        }
        return std::make_unique<AtspiEditorNode>(Element::adopt(object), *calls_, chromium_);
    }

    bool isBlock() override {
        // An element whose role cannot be read counts as inline.
        auto role = roleOf(element_, elementTimeoutMs, *calls_);
        return role && blockRole(*role);
    }

    std::optional<std::pair<std::int64_t, std::int64_t>> selection() override {
        auto reported = reportedSelection(element_, *calls_);
        if (!reported || !chromium_) {
            return reported;
        }
        // Chromium's selection, put right where the element tells how: the caret is at one
        // end; an element without it is one that the selection runs on past, so its end is
        // one. Where that cannot tell, it stays as it came.
        auto [from, to] = std::minmax(reported->first, reported->second);
        const std::optional<std::int64_t> caret = this->caret();
        // The text is read only up to the selection's higher end, and not at all past
        // chromiumTextLimit, in which case the selection stays as reported.
        const std::optional<std::string> text = to <= FieldPart::chromiumTextLimit
                                                    ? textBetween(element_, 0, to, *calls_)
                                                    : std::nullopt;
        if (!text) {
            return reported;
        }
        // Without a caret the anchor is the character count, so a selection that runs on past this
        // element is checked against the element's end.
        std::int64_t anchor = caret.value_or(-1);
        if (!caret) {
            const auto count = characterCount();
            if (!count) {
                return reported;
            }
            anchor = *count;
        }
        if (auto right = chromiumSelection(from, to, anchor, *text)) {
            return std::pair{right->location, right->location + right->length};
        }
        // When the text cannot settle which reading is right, a known caret wins as an empty
        // selection.
        if (caret) {
            return std::pair{*caret, *caret};
        }
        return reported;
    }

    std::optional<std::int64_t> caret() override { return caretOf(element_, *calls_); }

    std::optional<std::int64_t> characterCount() {
        int count = -1;
        if (!calls_->run(elementTimeoutMs, [&](GError** error) {
                count = calls_->lib().atspi_text_get_character_count(textOf(element_), error);
                return count >= 0;
            })) {
            return std::nullopt;
        }
        return count;
    }

private:
    Element element_;
    Calls* calls_;
    bool chromium_;
};

constexpr std::string_view embeddedObject = "\xEF\xBF\xBC"; // U+FFFC

// A document whose paragraphs are its children and that has no text of its own (LibreOffice
// Writer), seen as an editor whose text holds one U+FFFC for each paragraph around the focused
// one. The caret is in the focused paragraph, and the selection runs over the paragraphs that
// hold one of their own, the focused one among them.
class ParagraphsNode final : public EditorNode {
public:
    ParagraphsNode(Element document, int first, int count, int focused, Calls& calls)
        : document_(std::move(document)), first_(first), count_(count), focused_(focused),
          calls_(&calls) {}

    // With nothing but one U+FFFC per paragraph in the window, host offsets are paragraph
    // ordinals: offset i is document child first_ + i.
    std::optional<std::string> text() override {
        std::string text;
        for (int i = 0; i < count_; ++i) {
            text += embeddedObject;
        }
        return text;
    }

    std::unique_ptr<EditorNode> child(int ordinal) override {
        if (ordinal < 0 || ordinal >= count_) {
            return nullptr;
        }
        Element paragraph = childAt(document_, first_ + ordinal, elementTimeoutMs, *calls_);
        if (!paragraph) {
            return nullptr;
        }
        // Paragraphs are read as AtspiEditorNode without the chromium flag.
        return std::make_unique<AtspiEditorNode>(std::move(paragraph), *calls_);
    }

    bool isBlock() override { return true; }

    std::optional<std::pair<std::int64_t, std::int64_t>> selection() override {
        std::optional<int> from, to;
        // The scan stops early once calls are stuck. With selections in paragraphs 2 and 4 and the
        // focus on 4, the result is (2, 5), whose end, followed as an end, lands on the U+FFFC at
        // 4.
        for (int i = 0; i < count_ && !calls_->stuck(); ++i) {
            auto paragraph = child(i);
            if (paragraph && paragraph->selection()) {
                from = from.value_or(i);
                to = i + 1;
            }
        }
        // A selection holds the caret at one of its ends.
        if (!from || focused_ < *from || focused_ >= *to) {
            return std::nullopt;
        }
        return std::pair<std::int64_t, std::int64_t>{*from, *to};
    }

    // The caret stands on the focused paragraph's U+FFFC, so follow takes the caret from that
    // paragraph.
    std::optional<std::int64_t> caret() override { return focused_; }

private:
    Element document_;
    int first_;
    int count_;
    int focused_; // among the paragraphs read
    Calls* calls_;
};

} // namespace

// Chooses between the offsets as reported and the UTF-16 offsets they become when read as code
// point counts of text, which holds the element's text up to end. Whichever reading has the caret
// at one of its ends wins, and readings that agree are kept. For U+1F600, a, b with start 1, end 3
// and caret 4, the corrected ends are 2 and 4; only they hold the caret, giving location 2, length
// 2.
std::optional<core::TextRange> chromiumSelection(std::int64_t start, std::int64_t end,
                                                 std::int64_t caret, std::string_view text) {
    if (start >= end) {
        return std::nullopt; // an end was lost
    }
    const std::int64_t characters = core::unitLength(text, core::TextUnit::codePoint);
    // A text shorter than end does not cover the range, so neither reading can be checked.
    if (end > characters) {
        return std::nullopt;
    }
    // The offset that came as `offset`: the UTF-16 length of as many characters.
    auto corrected = [&](std::int64_t offset) {
        return core::unitLength(core::unitSlice(text, 0, offset, core::TextUnit::codePoint),
                                core::TextUnit::utf16);
    };
    const std::int64_t rightStart = corrected(start);
    const std::int64_t rightEnd = corrected(end);
    const bool fitsAsCame = caret == start || caret == end;
    const bool fitsCorrected = caret == rightStart || caret == rightEnd;
    if ((rightStart == start && rightEnd == end) || (fitsAsCame && !fitsCorrected)) {
        return core::TextRange{start, end - start};
    }
    if (fitsCorrected && !fitsAsCame) {
        return core::TextRange{rightStart, rightEnd - rightStart};
    }
    // No verdict when the caret fits both readings or neither.
    return std::nullopt;
}

// Drops each filler directly after a four-byte sequence and keeps any other; a, U+1F600, U+FEFF, b
// becomes a, U+1F600, b. A text that starts inside a pair has its leading filler stand for the
// pair's second half.
std::string withoutFillers(std::string_view text, bool startsInside) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    if (startsInside && text.starts_with(filler)) {
        out += "\xED\xB0\x80"; // a low surrogate; the event writer shows it as U+FFFD
        i = filler.size();
    }
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        size = std::min(size, text.size() - i);
        out.append(text.substr(i, size));
        i += size;
        if (size == 4 && text.substr(i, filler.size()) == filler) {
            i += filler.size();
        }
    }
    return out;
}

// The editor's text and selection are measured in UTF-16 whatever the element's own counting.
core::TextUnit FieldPart::unit() const {
    if (editingHost_) {
        return core::TextUnit::utf16;
    }
    return counting_ == TextCounting::codePoints ? core::TextUnit::codePoint
                                                 : core::TextUnit::utf16;
}

std::optional<std::string> FieldPart::role() const {
    // Asked once per reading: the rules look at the role more than once.
    if (role_) {
        return *role_;
    }
    auto role = roleOf(element_, elementTimeoutMs, *calls_);
    // A missing or invalid role is cached as none as well, so it is not asked again.
    if (!role || *role == ATSPI_ROLE_INVALID) {
        role_.emplace(std::nullopt);
        return std::nullopt;
    }
    // atspiRole_ is kept for paragraphDocument, while editingHost_ turns value, text, count and
    // selection over to the editor reading.
    atspiRole_ = *role;
    if (editingHostRole(*role) &&
        hasState(element_, ATSPI_STATE_EDITABLE, elementTimeoutMs, *calls_).value_or(false)) {
        editingHost_ = true;
        role_.emplace("AXTextArea");
        return *role_;
    }
    bool multiLine = false;
    // Only text-entry roles are asked whether they span lines, which roleName uses to pick the
    // name.
    if (*role == ATSPI_ROLE_TEXT || *role == ATSPI_ROLE_ENTRY || *role == ATSPI_ROLE_EDITBAR) {
        multiLine =
            hasState(element_, ATSPI_STATE_MULTI_LINE, elementTimeoutMs, *calls_).value_or(false);
    }
    role_.emplace(roleName(calls_->lib(), *role, multiLine));
    return *role_;
}

std::optional<std::string> FieldPart::subrole() const {
    return std::nullopt;
}

const EditorText& FieldPart::editor() const {
    if (!editor_) {
        // Read once and cached; the time limit runs from here, shared by the whole reading.
        const double start = now();
        const std::function<bool()> outOfTime = [start] {
            return now() - start > editorReadingLimit;
        };
        const bool fillers = counting_ == TextCounting::utf16WithFillers;
        if (Element document = paragraphDocument()) {
            const int count = childCount(document, elementTimeoutMs, *calls_).value_or(0);
            int index = -1;
            calls_->run(elementTimeoutMs, [&](GError** error) {
                index = calls_->lib().atspi_accessible_get_index_in_parent(element_.get(), error);
                return index >= 0;
            });
            if (index >= 0 && index < count) {
                // The window is cut at the document's edges: were paragraphsAround 2, index 1
                // would give first 0 and focused 1.
                const int first = std::max(0, index - paragraphsAround);
                const int last = std::min(count, index + paragraphsAround + 1);
                ParagraphsNode host(document, first, last - first, index - first, *calls_);
                // Only TextCounting::utf16 makes offsets count UTF-16 units, and fillers are
                // dropped only for utf16WithFillers.
                editor_ = readEditor(host, fillers, editorElementBudget, outOfTime,
                                     counting_ == TextCounting::utf16);
                return *editor_;
            }
        }
        // An unreadable or out-of-range index falls back to the element itself as the host.
        AtspiEditorNode host(element_, *calls_, chromium_);
        editor_ = readEditor(host, fillers, editorElementBudget, outOfTime,
                             counting_ == TextCounting::utf16);
    }
    return *editor_;
}

Element FieldPart::paragraphDocument() const {
    // Any failed step, or a role other than paragraph, gives an empty Element and so the plain
    // editor reading.
    if (atspiRole_ != ATSPI_ROLE_PARAGRAPH) {
        return {};
    }
    AtspiAccessible* parent = nullptr;
    calls_->run(elementTimeoutMs, [&](GError** error) {
        parent = calls_->lib().atspi_accessible_get_parent(element_.get(), error);
        return parent != nullptr;
    });
    Element document = Element::adopt(parent);
    if (!document || roleOf(document, elementTimeoutMs, *calls_) != ATSPI_ROLE_DOCUMENT_TEXT ||
        !hasState(document, ATSPI_STATE_EDITABLE, elementTimeoutMs, *calls_).value_or(false)) {
        return {};
    }
    // A document with a text of its own holds its paragraphs in it (as a browser's does).
    AtspiText* text = nullptr;
    // The interface query takes no error; a non-null result is a reference, released at once,
    // showing the document holds its own text.
    calls_->run(elementTimeoutMs, [&](GError**) {
        text = calls_->lib().atspi_accessible_get_text_iface(document.get());
        return true;
    });
    if (text) {
        g_object_unref(text);
        return {};
    }
    return document;
}

std::optional<core::TextRange> FieldPart::selection() const {
    // Only the branches below cache selection_, which fromWindow needs.
    if (editingHost_) {
        return editor().selection;
    }
    AtspiText* text = textOf(element_);
    int selections = 0;
    if (!calls_->run(elementTimeoutMs, [&](GError** error) {
            selections = calls_->lib().atspi_text_get_n_selections(text, error);
            return selections >= 0;
        })) {
        return std::nullopt;
    }
    if (selections > 0) {
        AtspiRange* range = nullptr;
        bool answered = calls_->run(elementTimeoutMs, [&](GError** error) {
            range = calls_->lib().atspi_text_get_selection(text, 0, error);
            return range != nullptr;
        });
        if (!answered) {
            g_free(range);
            return std::nullopt;
        }
        std::int64_t start = std::min(range->start_offset, range->end_offset);
        std::int64_t end = std::max(range->start_offset, range->end_offset);
        g_free(range);
        // An element with the chromium flag has its offsets checked against the caret and text
        // before they are cached.
        if (chromium_) {
            selection_ = chromiumSelection(start, end);
            return selection_;
        }
        selection_ = core::TextRange{start, end - start};
        return selection_;
    }
    // With no selection, the caret gives an empty range at its offset.
    int caret = -1;
    if (!calls_->run(elementTimeoutMs, [&](GError** error) {
            caret = calls_->lib().atspi_text_get_caret_offset(text, error);
            return caret >= 0;
        })) {
        return std::nullopt;
    }
    selection_ = core::TextRange{caret, 0};
    return selection_;
}

core::TextRange FieldPart::chromiumSelection(std::int64_t start, std::int64_t end) const {
    // Without a caret nothing can be checked, so the offsets stand. Without text, the range is
    // kept only when the caret sits at one of its ends; any case left undecided collapses to the
    // caret.
    const std::optional<std::int64_t> caret = caretOf(element_, *calls_);
    if (!caret) {
        return core::TextRange{start, end - start};
    }
    std::optional<std::string> text;
    if (end <= chromiumTextLimit) {
        text = textBetween(element_, 0, end, *calls_);
    }
    if (text) {
        if (auto right = atspi::chromiumSelection(start, end, *caret, *text)) {
            return *right;
        }
    } else if (start < end && (*caret == start || *caret == end)) {
        return core::TextRange{start, end - start};
    }
    return core::TextRange{*caret, 0};
}

std::optional<std::int64_t> FieldPart::characterCount() const {
    // An editing host counts UTF-16 units of the editor text, and only when it was read whole;
    // other elements cache the toolkit's count after the first call.
    if (editingHost_) {
        if (!editor().complete) {
            return std::nullopt;
        }
        return core::unitLength(editor().text, core::TextUnit::utf16);
    }
    if (count_) {
        return count_;
    }
    int count = 0;
    if (!calls_->run(elementTimeoutMs, [&](GError** error) {
            count = calls_->lib().atspi_text_get_character_count(textOf(element_), error);
            return true;
        })) {
        return std::nullopt;
    }
    count_ = count;
    return count;
}

std::optional<std::string> FieldPart::fromWindow(std::int64_t location, std::int64_t length) const {
    // Only code-point counting is served from a window, tried once per FieldPart; later calls only
    // slice what it holds.
    if (counting_ != TextCounting::codePoints || editingHost_) {
        return std::nullopt;
    }
    if (!windowTried_) {
        windowTried_ = true;
        // From the first range asked for to the end of the window after the selection, when
        // the selection is no longer than its own window (else the pieces are far apart).
        if (!selection_ || selection_->length > core::FieldLimits::selected ||
            location > selection_->location) {
            return std::nullopt;
        }
        std::optional<std::int64_t> count = characterCount();
        if (!count) {
            return std::nullopt;
        }
        // With the selection at 100 for 5 and a first request at 40, the window runs from 40 to
        // the least of the count, 105 + FieldLimits::after and INT_MAX.
        const std::int64_t end = std::min<std::int64_t>(
            {*count, selection_->location + selection_->length + core::FieldLimits::after,
             INT_MAX});
        if (end <= location) {
            return std::nullopt;
        }
        if (std::optional<std::string> text = textBetween(element_, location, end, *calls_)) {
            // The length is measured from what came back, so a short reply shrinks the window
            // instead of serving text it lacks.
            const std::int64_t units = core::unitLength(*text, core::TextUnit::codePoint);
            window_ = Window{location, units, std::move(*text)};
        }
    }
    // Requests not wholly inside the window fall through to a direct read.
    if (!window_ || location < window_->start ||
        location + length > window_->start + window_->length) {
        return std::nullopt;
    }
    return core::unitSlice(window_->text, location - window_->start, length,
                           core::TextUnit::codePoint);
}

std::optional<std::string> FieldPart::range(std::int64_t start, std::int64_t end) const {
    auto result = textBetween(element_, start, end, *calls_);
    if (!result) {
        return std::nullopt;
    }
    if (counting_ == TextCounting::utf16WithFillers) {
        // A range that ends inside a pair comes back with the whole character.
        *result = withoutFillers(*result, start > 0);
        if (end >= 0) {
            *result = core::utf16Head(*result, end - start);
        }
    } else if (counting_ == TextCounting::utf16) {
        *result = withCutPairs(*result, start, end);
    }
    return result;
}

// Qt sends a '?' for each half of a pair its range cuts in two. Where the text starts or ends
// with one, the range is read again one unit wider on that side, and cut here: the half
// becomes a surrogate of its own, as elsewhere, and a '?' of the text itself stays.
std::string FieldPart::withCutPairs(std::string text, std::int64_t start, std::int64_t end) const {
    // A '?' counts as a cut at the start only past offset 0, and at the end only for a given,
    // non-empty range.
    bool widenStart = start > 0 && text.starts_with('?');
    bool widenEnd = end >= 0 && end > start && text.ends_with('?');
    if (!widenStart && !widenEnd) {
        return text;
    }
    // For a, U+1F600, b in UTF-16 units, [2, 4) comes as ?b; rereading [1, 4) gives U+1F600, b,
    // and slicing 2 units from unit 1 keeps the pair's second half and b.
    std::int64_t from = widenStart ? start - 1 : start;
    std::int64_t to = widenEnd ? end + 1 : end;
    // A widened end past 32-bit positions cannot be asked for, so the text stays as it came, as it
    // does when the reread fails.
    if (to > INT_MAX) {
        return text;
    }
    auto wide = textBetween(element_, from, to, *calls_);
    if (!wide) {
        return text;
    }
    // With end -1 the slice runs to the end of the wider text.
    std::int64_t length = end >= 0 ? end - start : std::numeric_limits<std::int64_t>::max();
    return core::unitSlice(*wide, start - from, length, core::TextUnit::utf16);
}

std::optional<std::string> FieldPart::text(std::int64_t location, std::int64_t length) const {
    // AT-SPI positions are 32-bit: a range that starts beyond them holds nothing readable.
    if (location < 0 || length < 0 || location > INT_MAX) {
        return std::nullopt;
    }
    // An editing host answers from the editor, and not at all when that reading was cut short.
    if (editingHost_) {
        if (!editor().complete) {
            return std::nullopt;
        }
        return core::unitSlice(editor().text, location, length, core::TextUnit::utf16);
    }
    if (auto text = fromWindow(location, length)) {
        return text;
    }
    // The end is clamped to 32-bit positions: location INT_MAX - 10 with length 100 reads to
    // INT_MAX.
    return range(location, location + std::min<std::int64_t>(length, INT_MAX - location));
}

std::optional<std::string> FieldPart::value() const {
    if (editingHost_) {
        if (!editor().complete) {
            return std::nullopt;
        }
        return editor().text;
    }
    // Going through range drops fillers and handles cut pairs as for any other range.
    return range(0, -1);
}

} // namespace pluvo::helper::atspi
