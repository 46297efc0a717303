// The keymap a session's keyboard has when nothing tells otherwise: compiled by xkbcommon
// from the rules, model, layout, variant and options of the environment (XKB_DEFAULT_RULES,
// XKB_DEFAULT_MODEL, XKB_DEFAULT_LAYOUT, XKB_DEFAULT_VARIANT, XKB_DEFAULT_OPTIONS), else the
// system's defaults. Stands in for the seat's own keymap where that is not known.
#pragma once

#include "Keymap.hpp"

#include <memory>

namespace pluvo::helper::xkb {

// None when xkbcommon cannot compile a keymap (no XKB data on the system).
std::unique_ptr<Keymap> environmentKeymap();

} // namespace pluvo::helper::xkb
