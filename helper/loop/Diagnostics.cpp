#include "Diagnostics.hpp"

#include "Output.hpp"
#include "Timers.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace pluvo::helper {

std::unique_ptr<Diagnostics> Diagnostics::fromEnvironment() {
    const char* path = std::getenv(diagnosticsVariable);
    if (!path || !*path) {
        return nullptr;
    }
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        return nullptr;
    }
    return std::unique_ptr<Diagnostics>(new Diagnostics(std::move(fd), now()));
}

Diagnostics::~Diagnostics() = default;

void Diagnostics::note(std::string_view topic, std::string_view text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%.3f ", now() - start_);
    std::string line = stamp;
    line.append(topic).append(": ");
    // One decision, one line.
    for (char c : text) {
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    line.push_back('\n');
    writeAll(fd_.get(), line);
}

} // namespace pluvo::helper
