/*
 * Loads libatspi at run time with dlopen and fills one table with every function that
 * PLUVO_ATSPI_FUNCTIONS lists. The outcome is remembered, so the library is opened at most once.
 */
#include "AtspiLibrary.hpp"

#include <dlfcn.h>

namespace pluvo::helper::a11y {

namespace {

AtspiLibrary library;
enum class Load { none, loaded, failed } state = Load::none;

} // namespace

bool loadAtspi() {
    if (state != Load::none) {
        return state == Load::loaded;
    }
    // Marked failed first, so every early return stays failed and is never retried.
    state = Load::failed;
    void* handle = dlopen("libatspi.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return false;
    }
    bool complete = true;
// Each listed name is resolved by symbol; one missing symbol fails the whole load.
#define PLUVO_ATSPI_FIND(name)                                                                     \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name));                 \
    complete = complete && library.name;
    PLUVO_ATSPI_FUNCTIONS(PLUVO_ATSPI_FIND)
#undef PLUVO_ATSPI_FIND
    if (complete) {
        state = Load::loaded;
    }
    return complete;
}

const AtspiLibrary& atspi() {
    return library;
}

} // namespace pluvo::helper::a11y
