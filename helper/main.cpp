// pluvo-helper: the background helper of the Pluvo dictation app. The host speaks one JSON
// command per line on standard input; the helper answers one JSON event per line on standard
// output.
//
// This file is the composition root. It sets up the process (signals, the quiet libraries,
// the main loop and its queue, the reader thread), writes `ready`, and then, in the first task
// of the queue, opens the desktop: app/Desktop picks the backend of each job from the session
// (x11/, wayland/, atspi/, or none/ where nothing serves) and the service gets those ports.
#include "app/CommandLine.hpp"
#include "app/Desktop.hpp"
#include "app/Doctor.hpp"
#include "app/Service.hpp"
#include "app/Session.hpp"
#include "keys/CarbonFnAction.hpp"
#include "loop/Diagnostics.hpp"
#include "loop/Handles.hpp"
#include "loop/MainQueue.hpp"
#include "loop/Output.hpp"
#include "loop/Reader.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace pluvo::helper {

namespace {

// Everything that lives as long as the process, built in `main` and in the first task.
struct Helper {
    GMainContext* context = nullptr;
    std::unique_ptr<MainQueue> queue;
    std::shared_ptr<core::FnAction> fnAction;
    std::unique_ptr<Diagnostics> diagnostics;
    std::unique_ptr<app::Desktop> desktop;
    std::unique_ptr<app::Service> service;
    // The stop signals' descriptors and their watches, and the first connection to the
    // accessibility bus once the helper is idle.
    std::vector<std::pair<UniqueFd, SourceHandle>> signals;
    SourceHandle connectAccessibility;
};

// Nothing of the helper or its libraries reaches standard error.
void quietLibraries() {
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize,
                             gpointer) -> GLogWriterOutput { return G_LOG_WRITER_HANDLED; },
                          nullptr, nullptr);
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    g_set_print_handler([](const gchar*) {});
    g_set_printerr_handler([](const gchar*) {});
#ifndef PLUVO_KEEP_STDERR
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
#endif
}

// Ends the helper: whatever the helper changed on the desktop is put back, then the process
// exits at once. Work scheduled for later never runs.
[[noreturn]] void stop(Helper& helper) {
    if (helper.service) {
        helper.service->stop();
    }
    if (helper.desktop) {
        helper.desktop->stop();
    }
    _exit(0);
}

// Opens the desktop of this session and builds the service on it.
void attachDesktop(Helper& helper) {
    app::Desktop::Note note;
    if (Diagnostics* diagnostics = helper.diagnostics.get()) {
        note = [diagnostics](std::string_view topic, std::string_view text) {
            diagnostics->note(topic, text);
        };
    }
    helper.desktop = app::Desktop::open(app::Session::fromEnvironment(), helper.context, note);
    app::Desktop& d = *helper.desktop;
    app::Frame frame{.emit = emit, .after = after, .now = now, .note = note};
    if (note) {
        frame.whyNot = [&d](std::string_view job) { return d.whyNot(job); };
    }
    helper.service =
        std::make_unique<app::Service>(app::Ports{d.windows(), d.accessibility(), d.keys(),
                                                  d.clipboard(), d.chord(), d.selection()},
                                       std::move(frame), helper.fnAction);
    // The desktop switches to new backends only between pastes.
    d.busy = [service = helper.service.get()] { return service->pasting(); };
}

// Grows the table of descriptors to `count` entries (within the limit) now, while the process
// has one thread: growing it later, with several, waits out a kernel grace period (tens of
// milliseconds). A flood of requests for the helper's clipboard brings hundreds of pipes in at
// once, and a helper that stopped that long would find the compositor had ended its connection,
// full of messages unread.
void growDescriptorTable(rlim_t count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0) {
        return;
    }
    const int highest = static_cast<int>(std::min(count, limit.rlim_cur) - 1);
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, highest);
    if (fd >= 0) {
        close(fd);
    }
}

// SIGTERM and SIGINT are blocked in every thread and read here, on the main thread; each one
// queues the stop behind the commands already waiting.
void watchSignal(Helper& helper, int number) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    UniqueFd fd(signalfd(-1, &one, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd) {
        return;
    }
    SourceHandle watch = SourceHandle::watch(helper.context, fd.get(), G_IO_IN,
                                             [&helper, fd = fd.get()](GIOCondition) {
                                                 signalfd_siginfo info;
                                                 while (read(fd, &info, sizeof info) > 0) {
                                                 }
                                                 helper.queue->post([&helper] { stop(helper); });
                                                 return true;
                                             });
    helper.signals.emplace_back(std::move(fd), std::move(watch));
}

} // namespace

} // namespace pluvo::helper

int main(int argc, char** argv) {
    if (auto status = pluvo::helper::app::answerCommandLine(argc, argv, [] {
            pluvo::helper::quietLibraries();
            return pluvo::helper::app::runDoctor();
        })) {
        return *status; // --help, --version, --doctor or an unknown argument
    }
    using namespace pluvo::helper;

    growDescriptorTable(1024);

    // Before any library can start a thread: SIGTERM and SIGINT are only ever read from the
    // main thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    quietLibraries();
    // Large buffers (long command lines, clipboard contents) go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    static Helper helper;
    helper.context = g_main_context_default();
    helper.queue = std::make_unique<MainQueue>(helper.context);
    helper.fnAction = keys::CarbonFnAction::make(PLUVO_FN_LIBRARY);
    helper.diagnostics = Diagnostics::fromEnvironment();
    // Connecting to the servers takes round trips: that is the first task of the main queue,
    // run right after `ready` and before any command.
    helper.queue->post([] { attachDesktop(helper); });

    signal(SIGPIPE, SIG_IGN);
    watchSignal(helper, SIGTERM);
    watchSignal(helper, SIGINT);

    MainQueue* queue = helper.queue.get();
    // A host that writes faster than the helper answers is held back by the pipe.
    static ReadAhead readAhead(readAheadLines, readAheadBytes);
    startReaderThread({
        .line =
            [queue](std::string line) {
                const std::size_t size = line.size();
                readAhead.enter(size);
                queue->post([line = std::move(line), size] {
                    struct Leave {
                        std::size_t size;
                        ~Leave() { readAhead.leave(size); }
                    } leave{size};
                    helper.service->handle(line);
                });
            },
        .unreadable =
            [queue] {
                queue->post([] { log(pluvo::core::LogLevel::warn, app::droppedLineMessage); });
            },
        .end = [queue] { queue->post([] { stop(helper); }); },
    });

    GMainLoop* loop = g_main_loop_new(helper.context, FALSE);
    emit({pluvo::core::Event::ready{}});
    // Applications announce focus changes only to a listener that exists when they happen, so
    // the helper listens from early on; but loading and connecting the accessibility library
    // takes longer than anything the first commands need, so it waits until no command is
    // waiting (a command that needs the library connects it itself).
    helper.connectAccessibility = SourceHandle::idle(helper.context, G_PRIORITY_LOW, [] {
        if (helper.desktop) {
            helper.desktop->connectAccessibility();
        }
        return false;
    });
    g_main_loop_run(loop);
    return 0;
}
