// Owned handles: a file descriptor, a source of a GLib main context (timer, idle, fd watch), a
// counted GObject reference. Each is move-only (the reference also copies) and lets go of what
// it holds when it is destroyed or reset, so that nothing is freed by hand. Every callback of a
// source runs under the guard of loop/MainQueue.hpp.
#pragma once

#include <functional>
#include <glib-object.h>
#include <glib.h>
#include <utility>

namespace pluvo::helper {

// A file descriptor, closed when the handle goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A source attached to a main context, destroyed when the handle goes or is reset. A source
// that ends by itself (a one-shot timer that fired, a callback that returned false) leaves the
// handle empty-handed but harmless.
class SourceHandle {
public:
    SourceHandle() = default;
    ~SourceHandle() { reset(); }
    SourceHandle(SourceHandle&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    SourceHandle& operator=(SourceHandle&& other) noexcept {
        if (this != &other) {
            reset();
            source_ = std::exchange(other.source_, nullptr);
        }
        return *this;
    }
    SourceHandle(const SourceHandle&) = delete;
    SourceHandle& operator=(const SourceHandle&) = delete;

    // Runs `work` once, `seconds` from now.
    static SourceHandle once(GMainContext* context, double seconds, std::function<void()> work);
    // Runs `tick` every `seconds` while it returns true.
    static SourceHandle every(GMainContext* context, double seconds, std::function<bool()> tick,
                              int priority = G_PRIORITY_DEFAULT);
    // Runs `work` when nothing of a higher priority is due, again while it returns true.
    static SourceHandle idle(GMainContext* context, int priority, std::function<bool()> work);
    // Runs `ready` when `fd` shows one of `conditions`, again while it returns true.
    static SourceHandle watch(GMainContext* context, int fd, GIOCondition conditions,
                              std::function<bool(GIOCondition)> ready,
                              int priority = G_PRIORITY_DEFAULT);

    // Attaches a source the caller made (one of its own kind) and takes over the caller's
    // reference.
    static SourceHandle attach(GSource* source, GMainContext* context);

    // Whether the source is attached and has not ended.
    bool active() const { return source_ && !g_source_is_destroyed(source_); }
    GSource* get() const { return source_; }
    void reset();

private:
    explicit SourceHandle(GSource* source) : source_(source) {}

    GSource* source_ = nullptr;
};

// A counted reference to a GObject. Copies share the object; the last one to go releases it.
template <class T> class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns.
    static Ref adopt(T* object) {
        Ref r;
        r.object_ = object;
        return r;
    }
    // Adds a reference of its own.
    static Ref retain(T* object) {
        return adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }
    Ref(const Ref& other)
        : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) {
            g_object_unref(object_);
        }
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

private:
    T* object_ = nullptr;
};

} // namespace pluvo::helper
