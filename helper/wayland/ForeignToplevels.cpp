#include "ForeignToplevels.hpp"

#include "loop/Timers.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cstring>
#include <wayland-client.h>

namespace pluvo::helper::wayland {

namespace {

// The highest version the helper speaks: the parent event of version 3 is not needed, but
// binding it costs nothing.
constexpr std::uint32_t highestVersion = 3;

std::optional<std::string> text(const char* value) {
    if (!value || !*value) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace

bool activatedIn(const void* states, std::size_t bytes) {
    const auto* data = static_cast<const unsigned char*>(states);
    for (std::size_t at = 0; data && at + sizeof(std::uint32_t) <= bytes;
         at += sizeof(std::uint32_t)) {
        std::uint32_t state = 0;
        std::memcpy(&state, data + at, sizeof state);
        if (state == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) {
            return true;
        }
    }
    return false;
}

void Toplevel::title(const char* title) {
    pending_.title = text(title);
}

void Toplevel::appId(const char* appId) {
    pending_.appId = text(appId);
}

void Toplevel::activated(bool activated) {
    pending_.activated = activated;
}

void Toplevel::done(std::uint64_t sequence) {
    if (pending_.activated && !current_.activated) {
        activatedAt_ = sequence;
    }
    current_ = pending_;
}

const Toplevel* activeToplevel(const std::vector<const Toplevel*>& toplevels) {
    const Toplevel* front = nullptr;
    for (const Toplevel* toplevel : toplevels) {
        if (!toplevel->closed() && toplevel->current().activated &&
            (!front || toplevel->activatedAt() > front->activatedAt())) {
            front = toplevel;
        }
    }
    return front;
}

struct ForeignToplevelWindows::Listeners {
    static Toplevel& of(void* data) { return static_cast<Entry*>(data)->toplevel; }

    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle) {
        static_cast<ForeignToplevelWindows*>(data)->add(handle);
    }
    static void finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
        static_cast<ForeignToplevelWindows*>(data)->finished_ = true;
    }
    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerEvents = [] {
        zwlr_foreign_toplevel_manager_v1_listener l{};
        l.toplevel = toplevel;
        l.finished = finished;
        return l;
    }();

    static void title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        of(data).title(title);
    }
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        of(data).appId(appId);
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        of(data).activated(states && activatedIn(states->data, states->size));
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* entry = static_cast<Entry*>(data);
        entry->toplevel.done(++entry->owner->sequence_);
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1*) { of(data).close(); }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    // Members by name: a newer protocol file may add events of versions above the one bound.
    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleEvents = [] {
        zwlr_foreign_toplevel_handle_v1_listener l{};
        l.title = title;
        l.app_id = appId;
        l.output_enter = outputEnter;
        l.output_leave = outputLeave;
        l.state = state;
        l.done = done;
        l.closed = closed;
        l.parent = parent;
        return l;
    }();
};

std::unique_ptr<ForeignToplevelWindows> ForeignToplevelWindows::open(WaylandConnection& wayland,
                                                                     ProcessOf processOf) {
    if (!wayland.version(zwlr_foreign_toplevel_manager_v1_interface.name)) {
        return nullptr;
    }
    std::unique_ptr<ForeignToplevelWindows> windows(
        new ForeignToplevelWindows(wayland, std::move(processOf)));
    windows->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wayland.bind(&zwlr_foreign_toplevel_manager_v1_interface, highestVersion));
    if (!windows->manager_) {
        return nullptr;
    }
    zwlr_foreign_toplevel_manager_v1_add_listener(windows->manager_, &Listeners::managerEvents,
                                                  windows.get());
    // The toplevels there now, each followed by what the compositor tells of it.
    wayland.roundTrip();
    return windows;
}

ForeignToplevelWindows::~ForeignToplevelWindows() {
    for (Entry& entry : entries_) {
        zwlr_foreign_toplevel_handle_v1_destroy(entry.proxy);
    }
    if (manager_) {
        if (!finished_) {
            zwlr_foreign_toplevel_manager_v1_stop(manager_);
        }
        zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }
    wayland_.flush();
}

void ForeignToplevelWindows::add(zwlr_foreign_toplevel_handle_v1* proxy) {
    if (!proxy) {
        return;
    }
    // Each toplevel's events reach its own entry; entries of a list stay where they are.
    entries_.emplace_back();
    Entry& entry = entries_.back();
    entry.proxy = proxy;
    entry.owner = this;
    zwlr_foreign_toplevel_handle_v1_add_listener(proxy, &Listeners::handleEvents, &entry);
}

std::optional<core::FrontWindow> ForeignToplevelWindows::frontWindow() {
    // What the compositor has sent since the last turn of the main loop.
    wayland_.dispatchPending();
    if (!wayland_.usable() || finished_) {
        return std::nullopt;
    }
    // Toplevels the compositor has closed are gone for good.
    std::vector<const Toplevel*> toplevels;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->toplevel.closed()) {
            zwlr_foreign_toplevel_handle_v1_destroy(it->proxy);
            it = entries_.erase(it);
        } else {
            toplevels.push_back(&it->toplevel);
            ++it;
        }
    }
    const Toplevel* active = activeToplevel(toplevels);
    if (!active) {
        return std::nullopt;
    }
    Entry& entry = *std::find_if(entries_.begin(), entries_.end(),
                                 [active](const Entry& e) { return &e.toplevel == active; });
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::compositor;
    front.appId = active->current().appId;
    front.title = active->current().title;
    if (!entry.process && processOf_ && now() - entry.processAskedAt >= processRetryPause) {
        entry.process = processOf_(front);
        entry.processAskedAt = now();
    }
    front.processId = entry.process;
    return front;
}

} // namespace pluvo::helper::wayland
