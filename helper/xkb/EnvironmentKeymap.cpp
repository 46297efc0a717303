#include "EnvironmentKeymap.hpp"

namespace pluvo::helper::xkb {

std::unique_ptr<Keymap> environmentKeymap() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) {
        return nullptr;
    }
    // No names given: xkbcommon takes each from the environment, then its defaults.
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (!keymap) {
        return nullptr;
    }
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        xkb_keymap_unref(keymap);
        return nullptr;
    }
    auto out = std::make_unique<Keymap>();
    out->replace(keymap, state);
    return out;
}

} // namespace pluvo::helper::xkb
