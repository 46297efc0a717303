// pluvo-helper: the background helper of the Pluvo dictation app. The host speaks one JSON
// command per line on standard input; the helper answers one JSON event per line on standard
// output. This file is the process frame: start-up, signals, the reader thread and the stop.
#include "Commands.hpp"
#include "Process.hpp"
#include "Reader.hpp"
#include "State.hpp"
#include "a11y/Atspi.hpp"
#include "app/CommandLine.hpp"
#include "keys/CarbonFnAction.hpp"
#include "paste/Keystroke.hpp"

#include <csignal>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace pluvo::helper {

MainQueue* mainQueue = nullptr;
std::unique_ptr<x11::XConnection> display;
std::unique_ptr<x11::Keymap> keymap;
std::shared_ptr<core::FnAction> fnAction;
std::unique_ptr<core::GlobeSetting> globe;
std::optional<std::filesystem::path> globeFile;
core::ShortcutTracker tracker;
std::unique_ptr<keys::GlobalKeyboard> keyboard;
std::vector<keys::GlobalKeyboard::Token> monitors;
std::optional<guint> heldKeyCheck;
std::set<std::int32_t> askedToShowText;
double siteReadingLimit = 0.15;
std::unique_ptr<pasting::X11Pasteboard> pasteboard;
std::unique_ptr<core::Paster> paster;

namespace {

GMainLoop* application = nullptr;
std::vector<GSource*> signals;

// Ends the helper: whatever the helper changed on the desktop is put back, then the process
// exits at once. Work scheduled for later never runs.
[[noreturn]] void stop() {
    if (globe) {
        globe->release();
    }
    // The user's clipboard outlives the helper: what it owns goes to the clipboard manager.
    if (pasteboard) {
        pasteboard->handOver(pasting::handOverLimit);
    }
    _exit(0);
}

// The connection to the X server and what lives on it: the keymap, the keyboard monitors'
// source, the CLIPBOARD pasteboard and the paster that works on it (which fails every paste
// when there is no server).
void attachDesktop(GMainContext* context) {
    display = x11::XConnection::open(context);
    if (display) {
        keymap = x11::Keymap::load(*display);
    }
    if (display && keymap) {
        keyboard = keys::GlobalKeyboard::open(*display, *keymap);
    }
    pasteboard = std::make_unique<pasting::X11Pasteboard>(display.get());
    paster = std::make_unique<core::Paster>(
        *pasteboard, [] { return pasting::sendPaste(display.get(), keymap.get()); }, after, now);
}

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

// SIGTERM and SIGINT are blocked in every thread and read here, on the main thread; each one
// queues the stop behind the commands already waiting.
void watchSignal(int number) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    int fd = signalfd(-1, &one, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        return;
    }
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    GUnixFDSourceFunc callback = [](gint fd, GIOCondition, gpointer) -> gboolean {
        signalfd_siginfo info;
        while (read(fd, &info, sizeof info) > 0) {
        }
        mainQueue->post(stop);
        return G_SOURCE_CONTINUE;
    };
    g_source_set_callback(source, G_SOURCE_FUNC(callback), nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    signals.push_back(source);
}

} // namespace

} // namespace pluvo::helper

int main(int argc, char** argv) {
    if (auto status = pluvo::helper::app::answerCommandLine(argc, argv)) {
        return *status; // --help, --version or an unknown argument: nothing is started
    }
    using namespace pluvo::helper;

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

    GMainContext* context = g_main_context_default();
    static MainQueue queue(context);
    mainQueue = &queue;
    fnAction = keys::CarbonFnAction::make(PLUVO_FN_LIBRARY);
    globe =
        std::make_unique<pluvo::core::GlobeSetting>(fnAction, std::nullopt, &pluvo::helper::log);
    globeFile.reset();
    tracker = pluvo::core::ShortcutTracker();
    monitors.clear();
    heldKeyCheck.reset();
    // Connecting to the X server and reading its keymap take round trips: that is the first
    // task of the main queue, run right after `ready` and before any command.
    mainQueue->post([context] { attachDesktop(context); });

    signal(SIGPIPE, SIG_IGN);
    watchSignal(SIGTERM);
    watchSignal(SIGINT);

    startReaderThread({
        .line =
            [](std::string line) { mainQueue->post([line = std::move(line)] { handle(line); }); },
        .unreadable =
            [] { mainQueue->post([] { log(pluvo::core::LogLevel::warn, droppedLineMessage); }); },
        .end = [] { mainQueue->post(stop); },
    });

    application = g_main_loop_new(context, FALSE);
    emit({pluvo::core::Event::ready{}});
    // Applications announce focus changes only to a listener that exists when they happen.
    mainQueue->post([] { a11y::atspiConnected(display.get()); });
    g_main_loop_run(application);
    return 0;
}
