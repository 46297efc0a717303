#include "MainQueue.hpp"

#include <cerrno>
#include <cstdint>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pluvo::helper {

MainQueue::MainQueue(GMainContext* context) : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    source_ = SourceHandle::watch(context, wakeFd_.get(), G_IO_IN, [this](GIOCondition) {
        runPending();
        return true;
    });
}

MainQueue::~MainQueue() = default;

void MainQueue::post(std::function<void()> task) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = tasks_.empty();
        tasks_.push_back(std::move(task));
    }
    if (wasEmpty) {
        std::uint64_t one = 1;
        while (write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void MainQueue::runPending() {
    std::uint64_t count;
    while (read(wakeFd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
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
        while (write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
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
