#include "Handles.hpp"

#include "MainQueue.hpp"

#include <algorithm>
#include <cmath>
#include <glib-unix.h>
#include <unistd.h>

namespace pluvo::helper {

namespace {

guint milliseconds(double seconds) {
    return static_cast<guint>(std::min(std::ceil(std::max(seconds, 0.0) * 1000.0), 4.0e9));
}

template <class F> gpointer hold(F work) {
    return new F(std::move(work));
}

template <class F> void release(gpointer data) {
    delete static_cast<F*>(data);
}

// Runs a repeating callback under the guard; one that throws keeps its source.
bool guardedTick(const std::function<bool()>& tick) {
    bool again = true;
    runGuarded([&] { again = tick(); });
    return again;
}

} // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

SourceHandle SourceHandle::attach(GSource* source, GMainContext* context) {
    g_source_attach(source, context);
    return SourceHandle(source);
}

SourceHandle SourceHandle::once(GMainContext* context, double seconds, std::function<void()> work) {
    using Work = std::function<void()>;
    GSource* source = g_timeout_source_new(milliseconds(seconds));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            runGuarded(*static_cast<Work*>(data));
            return G_SOURCE_REMOVE;
        },
        hold(std::move(work)), &release<Work>);
    return attach(source, context);
}

SourceHandle SourceHandle::every(GMainContext* context, double seconds, std::function<bool()> tick,
                                 int priority) {
    using Tick = std::function<bool()>;
    GSource* source = g_timeout_source_new(milliseconds(seconds));
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            return guardedTick(*static_cast<Tick*>(data)) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        hold(std::move(tick)), &release<Tick>);
    return attach(source, context);
}

SourceHandle SourceHandle::idle(GMainContext* context, int priority, std::function<bool()> work) {
    using Work = std::function<bool()>;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            return guardedTick(*static_cast<Work*>(data)) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        hold(std::move(work)), &release<Work>);
    return attach(source, context);
}

SourceHandle SourceHandle::watch(GMainContext* context, int fd, GIOCondition conditions,
                                 std::function<bool(GIOCondition)> ready, int priority) {
    using Ready = std::function<bool(GIOCondition)>;
    GSource* source = g_unix_fd_source_new(fd, conditions);
    g_source_set_priority(source, priority);
    GUnixFDSourceFunc callback = [](gint, GIOCondition condition, gpointer data) -> gboolean {
        bool again = true;
        runGuarded([&] { again = (*static_cast<Ready*>(data))(condition); });
        return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    };
    g_source_set_callback(source, G_SOURCE_FUNC(callback), hold(std::move(ready)), &release<Ready>);
    return attach(source, context);
}

void SourceHandle::reset() {
    if (GSource* source = std::exchange(source_, nullptr)) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

} // namespace pluvo::helper
