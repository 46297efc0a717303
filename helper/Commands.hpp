// The command dispatcher and the routes it hands each command to.
#pragma once

#include "pluvo/core/Messages.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pluvo::helper {

inline constexpr std::string_view droppedLineMessage = "A line that could not be read was dropped.";

// Decodes one trimmed command line and carries the command out.
void handle(std::string_view line);

// Answers `permissions`: what the desktop lets the helper do, asked afresh.
void reportPermissions(bool prompt);

// The routes of the other commands.
void configure(const core::Command::configure& command);
void escape(const core::Command::escape& command);
void paste(const core::Command::paste& command);
core::Event::frontApp frontApp(const std::string& id);
core::FieldReading fieldOfApp(std::int64_t processId);

} // namespace pluvo::helper
