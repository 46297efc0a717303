#include "../Commands.hpp"
#include "../Process.hpp"

namespace pluvo::helper {

void configure(const core::Command::configure& command) {
    // No access to the Fn-key action exists yet, so a hold cannot be taken.
    if (command.shortcut == core::Shortcut::fn && command.holdGlobe) {
        log(core::LogLevel::warn, "macOS does not offer a way to put the Fn action on hold.");
    }
}

void escape(const core::Command::escape&) {}

} // namespace pluvo::helper
