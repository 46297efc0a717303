// The process-wide state of the helper. Made at start-up, kept until exit, and touched on the
// main thread only.
#pragma once

#include "Process.hpp"
#include "x11/XConnection.hpp"

#include <cstdint>
#include <memory>
#include <set>

namespace pluvo::helper {

// The queue of tasks that the main loop runs.
extern MainQueue* mainQueue;

// The connection to the X server; null when the helper runs without one.
extern std::unique_ptr<x11::XConnection> display;

// The processes already asked to show their text to accessibility clients; only grows.
extern std::set<std::int32_t> askedToShowText;

// The time budget of one reading of the front window's web site, in seconds.
extern double siteReadingLimit;

} // namespace pluvo::helper
