#include "pluvo/core/Field.hpp"

#include <algorithm>
#include <limits>

namespace pluvo::core {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

// Positions come from another process and may be anything: sums and differences that leave
// the 64-bit range stop at its ends instead of wrapping.
std::int64_t plus(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? Limits::max() : Limits::min();
    }
    return sum;
}

std::int64_t minus(std::int64_t a, std::int64_t b) {
    std::int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? Limits::max() : Limits::min();
    }
    return difference;
}

FieldReading only(FieldStatus status) {
    return {.status = status};
}

std::optional<std::string> presentUnlessEmpty(std::optional<std::string> window) {
    if (window && window->empty()) {
        return std::nullopt;
    }
    return window;
}

// The windows cut from the element's whole value, when its range reads failed.
FieldReading cutFromValue(const std::string& value, std::int64_t location, std::int64_t length,
                          std::int64_t beforeStart, TextUnit unit) {
    std::int64_t total = unitLength(value, unit);
    if (total < location) {
        return only(FieldStatus::unreadable);
    }
    std::int64_t selectedLength = std::min(total - location, length);
    std::int64_t selectionEnd = location + selectedLength;
    FieldReading reading{.status = FieldStatus::read};
    reading.before = unitSlice(value, beforeStart, location - beforeStart, unit);
    reading.selected = presentUnlessEmpty(
        unitSlice(value, location, std::min(selectedLength, FieldLimits::selected), unit));
    reading.after = presentUnlessEmpty(
        unitSlice(value, selectionEnd, std::min(total - selectionEnd, FieldLimits::after), unit));
    return reading;
}

} // namespace

const std::unordered_set<std::string>& textRoles() {
    static const std::unordered_set<std::string> roles{"AXTextArea", "AXTextField", "AXComboBox",
                                                       "AXSearchField"};
    return roles;
}

FieldReading readField(const FocusedPart* part, TextUnit unit) {
    if (!part) {
        return only(FieldStatus::noFocus);
    }
    if (auto role = part->role(); role && *role == secureTextFieldRole) {
        return only(FieldStatus::secure);
    }
    if (auto subrole = part->subrole(); subrole && *subrole == secureTextFieldRole) {
        return only(FieldStatus::secure);
    }
    if (auto role = part->role(); !role || !textRoles().contains(*role)) {
        return only(FieldStatus::notTextField);
    }
    auto selection = part->selection();
    if (!selection || selection->location < 0 || selection->length < 0) {
        return only(FieldStatus::noCursor);
    }
    const std::int64_t location = selection->location;
    const std::int64_t length = selection->length;
    const std::int64_t beforeStart =
        location >= FieldLimits::before ? location - FieldLimits::before : 0;
    const std::int64_t selectionEnd = plus(location, length);

    std::optional<std::string> before = std::string();
    if (location - beforeStart > 0) {
        before = part->text(beforeStart, location - beforeStart);
    }
    std::optional<std::string> selected = std::string();
    if (length > 0) {
        selected = part->text(location, std::min(length, FieldLimits::selected));
    }
    std::optional<std::string> after;
    if (auto count = part->characterCount()) {
        std::int64_t available = minus(*count, selectionEnd);
        after = available < 1 ? std::string()
                              : part->text(selectionEnd, std::min(available, FieldLimits::after));
    }

    if (!before) {
        auto value = part->value();
        if (!value) {
            return only(FieldStatus::unreadable);
        }
        return cutFromValue(*value, location, length, beforeStart, unit);
    }
    return {.status = FieldStatus::read,
            .before = std::move(before),
            .selected = presentUnlessEmpty(std::move(selected)),
            .after = presentUnlessEmpty(std::move(after))};
}

FieldReading limitWindows(FieldReading reading) {
    if (reading.before) {
        reading.before = utf16Tail(*reading.before, FieldLimits::before);
    }
    if (reading.selected) {
        reading.selected = utf16Head(*reading.selected, FieldLimits::selected);
    }
    if (reading.after) {
        reading.after = utf16Head(*reading.after, FieldLimits::after);
    }
    return reading;
}

} // namespace pluvo::core
