#include "../Commands.hpp"
#include "../Process.hpp"

namespace pluvo::helper {

void paste(const core::Command::paste& command) {
    emit({core::Event::pasted{command.id, core::PasteResult::failed, std::nullopt, std::nullopt}});
}

} // namespace pluvo::helper
