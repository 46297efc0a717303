#include "../Commands.hpp"

namespace pluvo::helper {

core::FieldReading fieldOfApp(std::int64_t) {
    return {.status = core::FieldStatus::otherApp};
}

} // namespace pluvo::helper
