// The writer of event lines on standard output.
#pragma once

#include "pluvo/core/Messages.hpp"

#include <string_view>

namespace pluvo::helper {

// Writes all of `bytes` to `fd`: retried on short writes, EINTR and EAGAIN (waiting for the
// pipe to drain). Any other error ends the write silently.
void writeAll(int fd, std::string_view bytes);

// Writes one event as one line on standard output, at once. Errors are ignored.
void emit(const core::Event& event);

// Emits a `log` event.
void log(core::LogLevel level, std::string_view message);

} // namespace pluvo::helper
