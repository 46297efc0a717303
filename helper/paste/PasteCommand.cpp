/*
 * Hands a paste command to the shared paster and emits a pasted event with the command's id and
 * outcome.
 */
#include "../Commands.hpp"
#include "../Process.hpp"
#include "../State.hpp"

namespace pluvo::helper {

void paste(const core::Command::paste& command) {
    paster->paste(command.text, command.mode, [id = command.id](const core::PasteOutcome& outcome) {
        emit({core::Event::pasted{id, outcome.result, outcome.readMs, outcome.snapshotMs}});
    });
}

} // namespace pluvo::helper
