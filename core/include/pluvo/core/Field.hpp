// The rules that decide whether the focused element of an application is a text field that may
// be read, and that cut its text into three windows around the selection: before it, the
// selection itself and after it. They see the element only through `FocusedPart` and make no
// platform call.
#pragma once

#include "pluvo/core/Messages.hpp"
#include "pluvo/core/TextUnits.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace pluvo::core {

// A range of text: where it starts and how long it is. A bare cursor has length 0.
struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const TextRange&) const = default;
};

// Read-only view of one focused user-interface element. Positions, lengths and counts are in
// the element's own index space (UTF-16 code units unless a caller says otherwise). Every
// answer is absent when the element does not give one of the expected kind.
class FocusedPart {
public:
    virtual ~FocusedPart() = default;

    virtual std::optional<std::string> role() const = 0;
    virtual std::optional<std::string> subrole() const = 0;
    virtual std::optional<TextRange> selection() const = 0;
    virtual std::optional<std::int64_t> characterCount() const = 0;
    virtual std::optional<std::string> text(std::int64_t location, std::int64_t length) const = 0;
    virtual std::optional<std::string> value() const = 0;
};

// The largest windows, in UTF-16 code units.
namespace FieldLimits {
inline constexpr std::int64_t before = 500;
inline constexpr std::int64_t selected = 1000;
inline constexpr std::int64_t after = 150;
} // namespace FieldLimits

inline constexpr std::string_view secureTextFieldRole = "AXSecureTextField";

// The roles that count as text fields; exact, case-sensitive membership. Built once.
const std::unordered_set<std::string>& textRoles();

// Classifies the focused element (absent: the application has no focused element) and reads
// its windows. `unit` is the index space of the part's positions and of the cuts of its whole
// value. Queries the part in a fixed order and only as far as needed; keeps no state.
FieldReading readField(const FocusedPart* part, TextUnit unit = TextUnit::utf16);

// The reading with each window cut to its UTF-16 limit: `before` keeps its end, `selected` and
// `after` their start. For parts that count in code points or that answer with more text than
// was asked for.
FieldReading limitWindows(FieldReading reading);

} // namespace pluvo::core
