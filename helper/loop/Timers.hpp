// The clock and the delayed runs of the main thread.
#pragma once

#include <functional>

namespace pluvo::helper {

// Seconds of the monotonic clock.
double now();

// Runs `work` once on the main thread, no sooner than `delay` seconds from now.
void after(double delay, std::function<void()> work);

} // namespace pluvo::helper
