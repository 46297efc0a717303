// The process-wide state of the helper. Made at start-up, kept until exit, and touched on the
// main thread only.
#pragma once

#include "Process.hpp"
#include "paste/X11Pasteboard.hpp"
#include "pluvo/core/Paster.hpp"
#include "x11/Keymap.hpp"
#include "x11/XConnection.hpp"

#include <memory>

namespace pluvo::helper {

// The queue of tasks that the main loop runs.
extern MainQueue* mainQueue;

// The connection to the X server; null when the helper runs without one.
extern std::unique_ptr<x11::XConnection> display;

// The keymap of the core keyboard on `display`; null without X or XKB.
extern std::unique_ptr<x11::Keymap> keymap;

// The CLIPBOARD selection, and the one paster that works on it.
extern std::unique_ptr<pasting::X11Pasteboard> pasteboard;
extern std::unique_ptr<core::Paster> paster;

} // namespace pluvo::helper
