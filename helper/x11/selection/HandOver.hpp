// The hand-over at the end: what the helper owns on CLIPBOARD goes to the running clipboard
// manager (the freedesktop CLIPBOARD_MANAGER / SAVE_TARGETS convention).
#pragma once

#include "Atoms.hpp"
#include "x11/XConnection.hpp"

#include <functional>
#include <vector>
#include <xcb/xcb.h>

namespace pluvo::helper::x11 {

// The selection's events that arrive while the hand-over waits: `wanted` picks them and
// `handle` serves them (the manager reads the contents meanwhile).
struct SelectionEvents {
    std::function<bool(const xcb_generic_event_t&)> wanted;
    std::function<void(const xcb_generic_event_t&)> handle;
};

// Asks the clipboard manager to save `targets` and serves its requests for at most `limit`
// seconds. True when the manager said it has taken the contents; false at once without one.
bool handOverToManager(XConnection& x, const SelectionAtoms& atoms,
                       const std::vector<xcb_atom_t>& targets, double limit,
                       const SelectionEvents& events);

} // namespace pluvo::helper::x11
