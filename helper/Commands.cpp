#include "Commands.hpp"

#include "State.hpp"
#include "a11y/AccessibilityBus.hpp"
#include "x11/Permissions.hpp"

#include <type_traits>

namespace pluvo::helper {

using core::Command;
using core::Event;

void handle(std::string_view line) {
    std::optional<Command> command = core::decodeCommand(line);
    if (!command) {
        log(core::LogLevel::warn, droppedLineMessage);
        return;
    }
    std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Command::configure>) {
                configure(c);
            } else if constexpr (std::is_same_v<T, Command::permissions>) {
                reportPermissions(c.prompt);
            } else if constexpr (std::is_same_v<T, Command::escape>) {
                escape(c);
            } else if constexpr (std::is_same_v<T, Command::paste>) {
                paste(c);
            } else if constexpr (std::is_same_v<T, Command::frontApp>) {
                emit({frontApp(c.id)});
            } else {
                emit({Event::field{c.id, fieldOfApp(c.processId)}});
            }
        },
        command->value);
}

void reportPermissions(bool prompt) {
    if (prompt) {
        a11y::askToEnableAccessibility();
    }
    Event::permissions answer;
    answer.accessibility = a11y::accessibilityAvailable(display.get());
    answer.listen = x11::canListen(display.get());
    answer.post = x11::canPost(display.get());
    emit({answer});
}

} // namespace pluvo::helper
