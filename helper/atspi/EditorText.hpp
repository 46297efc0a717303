// The text of a web editor (a content-editable element, or a document in design mode) read as
// one text area. Browsers show such an editing host as an element whose text holds one U+FFFC
// for each element inside it (a paragraph, a link, ...), whose own text holds the same again;
// the host's caret and selection only point at the U+FFFC of the element that holds them.
// Here the elements' texts are put back together, with a line break between blocks, and the
// caret and selection are followed down to the elements that hold them.
#pragma once

#include "pluvo/core/Field.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pluvo::helper::atspi {

// One element of an editor. Offsets count code points of the element's own text (for Gecko,
// fillers included), or UTF-16 code units where the reading says so (LibreOffice). Every
// answer is absent when the element does not give one.
class EditorNode {
public:
    virtual ~EditorNode() = default;
    // The element's whole text.
    virtual std::optional<std::string> text() = 0;
    // The element that the `ordinal`-th U+FFFC of the text stands for, or null.
    virtual std::unique_ptr<EditorNode> child(int ordinal) = 0;
    // Whether the element is a block (paragraph, heading, list item, ...) rather than a part
    // of a line (a link, an image).
    virtual bool isBlock() = 0;
    // The element's first selection, start and end; none when it holds no selection.
    virtual std::optional<std::pair<std::int64_t, std::int64_t>> selection() = 0;
    virtual std::optional<std::int64_t> caret() = 0;
};

struct EditorText {
    std::string text;                         // UTF-8
    std::optional<core::TextRange> selection; // in UTF-16 code units of `text`
    bool complete = true;                     // every element was read
};

// Reads the editor below `host`: at most `elementBudget` elements, and none once `outOfTime`
// says so (then the text is not complete). `geckoFillers`: each character beyond U+FFFF is
// followed by a U+FEFF filler, which is dropped. `utf16Offsets`: the elements count their
// offsets in UTF-16 code units.
EditorText readEditor(EditorNode& host, bool geckoFillers, int elementBudget,
                      const std::function<bool()>& outOfTime, bool utf16Offsets = false);

} // namespace pluvo::helper::atspi
