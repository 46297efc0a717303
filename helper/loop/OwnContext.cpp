#include "OwnContext.hpp"

#include "Timers.hpp"

#include <algorithm>
#include <cmath>

namespace pluvo::helper {

// A source of the parent context that runs the own context's iteration in step with the
// parent's: its prepare asks the own context what it waits for (its descriptors and its next
// timer), its check hands over what the poll found, its dispatch runs what is due. A turn of the
// parent that skips its check (a source of a higher priority was due) is made good at the next
// prepare, which starts the own context's turn afresh.
struct OwnContext::Bridge {
    GSource base;
    GMainContext* own;
    gint priority;
    std::vector<GPollFD> fds;
    std::vector<gpointer> tags;

    static gboolean prepare(GSource* base, gint* timeout) {
        auto* self = reinterpret_cast<Bridge*>(base);
        const bool ready = g_main_context_prepare(self->own, &self->priority);
        gint wait = -1;
        gint count = 0;
        while (true) {
            count = g_main_context_query(self->own, self->priority, &wait, self->fds.data(),
                                         static_cast<gint>(self->fds.size()));
            if (static_cast<std::size_t>(count) <= self->fds.size()) {
                break;
            }
            self->fds.resize(static_cast<std::size_t>(count));
        }
        self->fds.resize(static_cast<std::size_t>(count));
        // The descriptors the own context waits for, polled by the parent this turn.
        for (gpointer tag : self->tags) {
            g_source_remove_unix_fd(base, tag);
        }
        self->tags.clear();
        for (const GPollFD& fd : self->fds) {
            self->tags.push_back(
                g_source_add_unix_fd(base, fd.fd, static_cast<GIOCondition>(fd.events)));
        }
        *timeout = ready ? 0 : wait;
        // The own context's check must follow every prepare: never ready here.
        return FALSE;
    }

    static gboolean check(GSource* base) {
        auto* self = reinterpret_cast<Bridge*>(base);
        for (std::size_t i = 0; i < self->fds.size(); ++i) {
            self->fds[i].revents =
                static_cast<gushort>(g_source_query_unix_fd(base, self->tags[i]));
        }
        return g_main_context_check(self->own, self->priority, self->fds.data(),
                                    static_cast<gint>(self->fds.size()));
    }

    static gboolean dispatch(GSource* base, GSourceFunc, gpointer) {
        g_main_context_dispatch(reinterpret_cast<Bridge*>(base)->own);
        return G_SOURCE_CONTINUE;
    }

    static void finalize(GSource* base) {
        auto* self = reinterpret_cast<Bridge*>(base);
        self->fds.~vector();
        self->tags.~vector();
    }
};

OwnContext::OwnContext(GMainContext* parent) : own_(g_main_context_new()) {
    g_main_context_acquire(own_);
    static GSourceFuncs funcs{
        Bridge::prepare, Bridge::check, Bridge::dispatch, Bridge::finalize, {}, {}};
    GSource* source = g_source_new(&funcs, sizeof(Bridge));
    auto* bridge = reinterpret_cast<Bridge*>(source);
    bridge->own = own_;
    bridge->priority = G_PRIORITY_DEFAULT;
    new (&bridge->fds) std::vector<GPollFD>();
    new (&bridge->tags) std::vector<gpointer>();
    g_source_set_name(source, "own context");
    bridge_ = SourceHandle::attach(source, parent);
}

OwnContext::~OwnContext() {
    bridge_.reset();
    // What is still due on the context (GIO's answers to calls in flight) is dropped with it.
    g_main_context_release(own_);
    g_main_context_unref(own_);
}

void OwnContext::within(const std::function<void()>& work) {
    g_main_context_push_thread_default(own_);
    work();
    g_main_context_pop_thread_default(own_);
}

bool OwnContext::waitUntil(const std::function<bool()>& done, double limit) {
    const double deadline = now() + limit;
    while (!done()) {
        const double left = deadline - now();
        if (left <= 0) {
            return false;
        }
        // Wakes the iteration below at the deadline at the latest.
        const SourceHandle timer = SourceHandle::once(own_, left, [] {});
        g_main_context_push_thread_default(own_);
        g_main_context_iteration(own_, TRUE);
        g_main_context_pop_thread_default(own_);
    }
    return true;
}

} // namespace pluvo::helper
