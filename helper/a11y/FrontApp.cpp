#include "../Commands.hpp"

namespace pluvo::helper {

core::Event::frontApp frontApp(const std::string& id) {
    core::Event::frontApp event;
    event.id = id;
    return event;
}

} // namespace pluvo::helper
