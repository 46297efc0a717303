#include "AtspiLibrary.hpp"

#include <dlfcn.h>

namespace pluvo::helper::atspi {

bool loadAtspi(AtspiLibrary& library) {
    void* handle = dlopen("libatspi.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return false;
    }
    bool complete = true;
#define PLUVO_ATSPI_FIND(name)                                                                     \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name));                 \
    complete = complete && library.name;
    PLUVO_ATSPI_FUNCTIONS(PLUVO_ATSPI_FIND)
#undef PLUVO_ATSPI_FIND
    return complete;
}

} // namespace pluvo::helper::atspi
