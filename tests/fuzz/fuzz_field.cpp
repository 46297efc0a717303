// Field reading and site rules against elements that answer anything at all: positions at the
// ends of the integer range, text of any bytes, answers that do not fit the questions.
#include "pluvo/core/Field.hpp"
#include "pluvo/core/FrontApp.hpp"

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace pluvo::core;

namespace {

struct FuzzedPart : FocusedPart {
    FuzzedDataProvider& data;
    explicit FuzzedPart(FuzzedDataProvider& d) : data(d) {}

    std::optional<std::string> answer() const {
        if (!data.ConsumeBool()) {
            return std::nullopt;
        }
        switch (data.ConsumeIntegralInRange(0, 5)) {
        case 0:
            return "AXTextField";
        case 1:
            return "AXTextArea";
        case 2:
            return "AXSecureTextField";
        default:
            return data.ConsumeRandomLengthString(2000);
        }
    }
    std::optional<std::int64_t> number() const {
        if (!data.ConsumeBool()) {
            return std::nullopt;
        }
        return data.ConsumeIntegral<std::int64_t>();
    }
    std::optional<std::string> role() const override { return answer(); }
    std::optional<std::string> subrole() const override { return answer(); }
    std::optional<TextRange> selection() const override {
        auto location = number();
        auto length = number();
        if (!location || !length) {
            return std::nullopt;
        }
        return TextRange{*location, *length};
    }
    std::optional<std::int64_t> characterCount() const override { return number(); }
    std::optional<std::string> text(std::int64_t, std::int64_t) const override { return answer(); }
    std::optional<std::string> value() const override { return answer(); }
};

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    FuzzedPart part(data);
    TextUnit unit = data.ConsumeBool() ? TextUnit::utf16 : TextUnit::codePoint;
    FieldReading reading = readField(&part, unit);
    if (reading.status != FieldStatus::read) {
        check(!reading.before && !reading.selected && !reading.after);
    } else {
        check(reading.before.has_value());
        check(!reading.selected || !reading.selected->empty());
        check(!reading.after || !reading.after->empty());
    }
    FieldReading limited = limitWindows(reading);
    check(!limited.before || unitLength(*limited.before, TextUnit::utf16) <= FieldLimits::before);
    check(!limited.selected ||
          unitLength(*limited.selected, TextUnit::utf16) <= FieldLimits::selected);
    check(!limited.after || unitLength(*limited.after, TextUnit::utf16) <= FieldLimits::after);

    std::string address = data.ConsumeRemainingBytesAsString();
    if (auto host = webHost(address)) {
        check(!host->empty());
    }
    return 0;
}
