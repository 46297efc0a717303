#include "FieldPart.hpp"

#include "AtspiLibrary.hpp"

#include <algorithm>
#include <climits>

namespace pluvo::helper::atspi {

namespace {

constexpr std::string_view filler = "\xEF\xBB\xBF"; // U+FEFF

AtspiText* textOf(const Element& element) {
    return reinterpret_cast<AtspiText*>(element.get());
}

} // namespace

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

core::TextUnit FieldPart::unit() const {
    return counting_ == TextCounting::utf16WithFillers ? core::TextUnit::utf16
                                                       : core::TextUnit::codePoint;
}

std::optional<std::string> FieldPart::role() const {
    // Asked once per reading: the rules look at the role more than once.
    if (role_) {
        return *role_;
    }
    auto role = roleOf(element_, elementTimeoutMs, *calls_);
    if (!role || *role == ATSPI_ROLE_INVALID) {
        role_.emplace(std::nullopt);
        return std::nullopt;
    }
    bool multiLine = false;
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

std::optional<core::TextRange> FieldPart::selection() const {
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
        return core::TextRange{start, end - start};
    }
    int caret = -1;
    if (!calls_->run(elementTimeoutMs, [&](GError** error) {
            caret = calls_->lib().atspi_text_get_caret_offset(text, error);
            return caret >= 0;
        })) {
        return std::nullopt;
    }
    return core::TextRange{caret, 0};
}

std::optional<std::int64_t> FieldPart::characterCount() const {
    int count = 0;
    if (!calls_->run(elementTimeoutMs, [&](GError** error) {
            count = calls_->lib().atspi_text_get_character_count(textOf(element_), error);
            return true;
        })) {
        return std::nullopt;
    }
    return count;
}

std::optional<std::string> FieldPart::range(std::int64_t start, std::int64_t end) const {
    gchar* text = nullptr;
    bool answered = calls_->run(elementTimeoutMs, [&](GError** error) {
        text = calls_->lib().atspi_text_get_text(textOf(element_), static_cast<gint>(start),
                                                 static_cast<gint>(end), error);
        return text != nullptr;
    });
    if (!answered) {
        g_free(text);
        return std::nullopt;
    }
    std::string result = text;
    if (counting_ == TextCounting::utf16WithFillers) {
        // A range that ends inside a pair comes back with the whole character.
        result = withoutFillers(result, start > 0);
        if (end >= 0) {
            result = core::utf16Head(result, end - start);
        }
    }
    g_free(text);
    return result;
}

std::optional<std::string> FieldPart::text(std::int64_t location, std::int64_t length) const {
    // AT-SPI positions are 32-bit: a range that starts beyond them holds nothing readable.
    if (location < 0 || length < 0 || location > INT_MAX) {
        return std::nullopt;
    }
    return range(location, location + std::min<std::int64_t>(length, INT_MAX - location));
}

std::optional<std::string> FieldPart::value() const {
    return range(0, -1);
}

} // namespace pluvo::helper::atspi
