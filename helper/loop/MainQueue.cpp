#include "MainQueue.hpp"

#include <cerrno>
#include <cstdint>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pluvo::helper {

MainQueue::MainQueue(GMainContext* context) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    source_ = g_unix_fd_source_new(wakeFd_, G_IO_IN);
    GUnixFDSourceFunc callback = &MainQueue::dispatch;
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
    static_cast<MainQueue*>(self)->runPending();
    return G_SOURCE_CONTINUE;
}

void MainQueue::runPending() {
    std::uint64_t count;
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
    if (more) {
        std::uint64_t one = 1;
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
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

} // namespace pluvo::helper
