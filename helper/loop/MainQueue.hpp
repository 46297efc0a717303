// The main queue: a first-in, first-out queue of tasks that the GLib main loop runs on the main
// thread, and the guard every task, timer and event handler runs under.
#pragma once

#include "Handles.hpp"

#include <deque>
#include <functional>
#include <glib.h>
#include <mutex>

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
    void runPending();

    UniqueFd wakeFd_;
    SourceHandle source_; // after the descriptor it watches: it goes first
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Runs `work`; an exception that escapes it is dropped, so that it can never unwind through
// the main loop and end the helper. Every task, timer and event handler runs through here.
void runGuarded(const std::function<void()>& work);

} // namespace pluvo::helper
