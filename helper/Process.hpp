// The process frame: the main queue served by the GLib main loop, the writer of event lines,
// the clock and the delayed runs. Everything here but `MainQueue::post` belongs to the main
// thread.
#pragma once

#include "pluvo/core/Messages.hpp"

#include <deque>
#include <functional>
#include <glib.h>
#include <mutex>
#include <string>
#include <string_view>

namespace pluvo::helper {

// A first-in, first-out queue of tasks that the main loop runs on the main thread. Any thread
// may post; one wake-up may carry many tasks, and they run in the order posted.
class MainQueue {
public:
    explicit MainQueue(GMainContext* context);
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void post(std::function<void()> task);

private:
    static gboolean dispatch(gint fd, GIOCondition condition, gpointer self);
    void runPending();

    int wakeFd_ = -1;
    GSource* source_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Runs `work`; an exception that escapes it is dropped, so that it can never unwind through
// the main loop and end the helper. Every task, timer and event handler runs through here.
void runGuarded(const std::function<void()>& work);

// Writes all of `bytes` to `fd`: retried on short writes, EINTR and EAGAIN (waiting for the
// pipe to drain). Any other error ends the write silently.
void writeAll(int fd, std::string_view bytes);

// Writes one event as one line on standard output, at once. Errors are ignored.
void emit(const core::Event& event);

// Emits a `log` event.
void log(core::LogLevel level, std::string_view message);

// Seconds of the monotonic clock.
double now();

// Runs `work` once on the main thread, no sooner than `delay` seconds from now.
void after(double delay, std::function<void()> work);

} // namespace pluvo::helper
