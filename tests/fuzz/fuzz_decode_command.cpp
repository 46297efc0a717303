// Any line of input: decoding never crashes or hangs, and any text the helper writes back
// (here as a log message and a paste id) comes out as one valid JSON line.
#include "pluvo/core/Messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

using namespace pluvo::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    std::optional<Command> command = decodeCommand(line);

    std::string text(line);
    if (command) {
        if (auto* paste = std::get_if<Command::paste>(&command->value)) {
            text = paste->text;
        }
    }
    std::string out = encodeLine({Event::pasted{text, PasteResult::read, 1, 2}});
    if (out.find('\n') != std::string::npos || !nlohmann::json::accept(out)) {
        std::abort();
    }
    auto back = decodeEventLine(out);
    if (!back || !std::holds_alternative<Event::pasted>(back->value)) {
        std::abort();
    }
    return 0;
}
