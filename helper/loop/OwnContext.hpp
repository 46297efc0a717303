// A main context of a part's own. Its sources run from the main loop like any other; a bounded
// wait can also turn it alone, so that a command can wait for that part (a portal answering
// over D-Bus) while nothing else of the helper runs and no other event is written.
//
// GIO delivers the answers of asynchronous calls, signals and name watches to the context that
// was the thread's default when they were made: make them inside `within`. Main thread only.
#pragma once

#include "Handles.hpp"

#include <functional>
#include <glib.h>
#include <vector>

namespace pluvo::helper {

class OwnContext {
public:
    // A new context whose sources the main loop of `parent` runs too.
    explicit OwnContext(GMainContext* parent);
    ~OwnContext();
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;

    GMainContext* context() const { return own_; }

    // Runs `work` with this context as the thread's default.
    void within(const std::function<void()>& work);

    // Turns this context alone until `done` is true or `limit` seconds have passed; true when
    // `done` came true.
    bool waitUntil(const std::function<bool()>& done, double limit);

private:
    struct Bridge;

    GMainContext* own_;
    SourceHandle bridge_;
};

} // namespace pluvo::helper
