// The focused element of an application, seen through AT-SPI as the reading rules expect it:
// roles in the rules' vocabulary and text positions in the toolkit's own counting.
#pragma once

#include "Atspi.hpp"
#include "pluvo/core/Field.hpp"

namespace pluvo::helper::atspi {

class FieldPart : public core::FocusedPart {
public:
    FieldPart(Element element, Calls& calls, TextCounting counting)
        : element_(std::move(element)), calls_(&calls), counting_(counting) {}

    // Each answer is one query of the element (two for the role of a text: its role and
    // whether it holds several lines); the role is asked once and remembered.
    std::optional<std::string> role() const override;
    // AT-SPI has no subrole: a password field is known by its role alone.
    std::optional<std::string> subrole() const override;
    std::optional<core::TextRange> selection() const override;
    std::optional<std::int64_t> characterCount() const override;
    std::optional<std::string> text(std::int64_t location, std::int64_t length) const override;
    std::optional<std::string> value() const override;

    // The unit in which this element's positions are counted.
    core::TextUnit unit() const;

private:
    std::optional<std::string> range(std::int64_t start, std::int64_t end) const;

    Element element_;
    Calls* calls_;
    TextCounting counting_;
    mutable std::optional<std::optional<std::string>> role_;
};

// Gecko's text with the U+FEFF filler after each character beyond U+FFFF taken out. When
// `startsInside` says the range does not start at the beginning of the text, a filler at its
// very start stands for the second half of a character the range cuts through: it becomes a
// surrogate of its own, as a cut of UTF-16 text would leave it.
std::string withoutFillers(std::string_view text, bool startsInside);

} // namespace pluvo::helper::atspi
