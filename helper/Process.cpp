/*
 * Implements the process frame around the GLib main loop. MainQueue wakes the loop through an
 * eventfd that is readable while tasks wait, and runs them in batches under runGuarded. emit and
 * log turn events into lines and write them whole to standard output through writeAll. after hands
 * a heap copy of its work to a one-shot GLib timeout, which frees it once the timeout is gone.
 */
#include "Process.hpp"

#include <cerrno>
#include <cmath>
#include <glib-unix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pluvo::helper {

MainQueue::MainQueue(GMainContext* context) {
    // The counter starts at zero. Non-blocking, so reading it when it is already zero fails at
    // once instead of stalling the loop.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    source_ = g_unix_fd_source_new(wakeFd_, G_IO_IN);
    GUnixFDSourceFunc callback = &MainQueue::dispatch;
    // `this` is the callback's data, so the queue must outlive the source; the destructor detaches
    // the source before anything else.
    g_source_set_callback(source_, G_SOURCE_FUNC(callback), this, nullptr);
    g_source_attach(source_, context);
}

MainQueue::~MainQueue() {
    g_source_destroy(source_);
    g_source_unref(source_);
    close(wakeFd_);
}

void MainQueue::post(std::function<void()> task) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        // Only the post that finds the queue empty signals. Later posts share that wake-up,
        // because runPending signals again while tasks remain.
        wasEmpty = tasks_.empty();
        tasks_.push_back(std::move(task));
    }
    if (wasEmpty) {
        std::uint64_t one = 1;
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

gboolean MainQueue::dispatch(gint, GIOCondition, gpointer self) {
    // The source stays attached for the queue's whole life.
    static_cast<MainQueue*>(self)->runPending();
    return G_SOURCE_CONTINUE;
}

void MainQueue::runPending() {
    std::uint64_t count;
    // The read resets the counter to zero, so the source stops reporting readable; the count
    // itself is not used.
    while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // A turn runs a bounded batch, so that key events and timers get their turn between
    // commands; what is left runs on the next turn, still in order.
    constexpr int batchSize = 32;
    std::deque<std::function<void()>> batch;
    bool more;
    {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < batchSize && !tasks_.empty(); ++i) {
            batch.push_back(std::move(tasks_.front()));
            tasks_.pop_front();
        }
        more = !tasks_.empty();
    }
    // With tasks left over, the counter is raised again. For example, 70 posted tasks run as turns
    // of 32, 32 and 6.
    if (more) {
        std::uint64_t one = 1;
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // The tasks run outside the lock, so a task may post more; those join the back of the queue.
    for (auto& task : batch) {
        runGuarded(task);
    }
}

void runGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd, POLLOUT, 0};
            // An EINTR from poll falls through, and the loop tries the write again.
            if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
                return;
            }
            if (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return;
            }
        } else {
            // A zero-byte write or any other error lands here.
            return;
        }
    }
}

void emit(const core::Event& event) {
    std::string line = core::encodeLine(event);
    // The newline ends the event's line, and the whole line goes out in one writeAll.
    line.push_back('\n');
    writeAll(STDOUT_FILENO, line);
}

void log(core::LogLevel level, std::string_view message) {
    emit({core::Event::log{level, std::string(message)}});
}

double now() {
    // Microseconds to seconds.
    return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

void after(double delay, std::function<void()> work) {
    // GLib owns this copy from here on; the destroy notify below deletes it after the single run.
    auto* held = new std::function<void()>(std::move(work));
    // Negative delays become 0 and fractions of a millisecond round up: 0.0014 s gives 2 ms. The
    // cap of 4e9 ms keeps the value within guint.
    double ms = std::ceil(std::max(delay, 0.0) * 1000.0);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min(ms, 4.0e9)),
        [](gpointer data) -> gboolean {
            runGuarded(*static_cast<std::function<void()>*>(data));
            // The timeout runs once.
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace pluvo::helper
