#include "Timers.hpp"

#include "MainQueue.hpp"

#include <algorithm>
#include <cmath>
#include <glib.h>

namespace pluvo::helper {

double now() {
    return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

void after(double delay, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    double ms = std::ceil(std::max(delay, 0.0) * 1000.0);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min(ms, 4.0e9)),
        [](gpointer data) -> gboolean {
            runGuarded(*static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace pluvo::helper
