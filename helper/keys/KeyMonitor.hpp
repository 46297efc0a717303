// The global key monitors that feed the shortcut tracker, and the held-key check that forces
// the shortcut up when its keys are no longer held (a release that never arrived). Main
// thread only; the state lives in State.hpp (`tracker`, `monitors`, `heldKeyCheck`).
#pragma once

#include "pluvo/core/ShortcutTracker.hpp"

namespace pluvo::helper {

// Removes the installed monitors, then installs fresh ones (modifier changes, then key-downs)
// when `on`. A monitor that cannot be installed is left out silently.
void listen(bool on);

// Starts or stops the one-second held-key check so that it runs exactly when `on`; a running
// check keeps its rhythm.
void checkHeldKey(bool on);

// Passes one input to the tracker, writes its reports and starts or stops the held-key check.
void deliver(const core::KeyInput& input);

// Writes the tracker's reports as events, in order.
void emitReports(const std::vector<core::KeyReport>& reports);

} // namespace pluvo::helper
