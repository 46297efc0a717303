#include "Service.hpp"

#include "apps/PasteKeys.hpp"

#include <cstdio>
#include <limits>
#include <type_traits>

namespace pluvo::helper::app {

using core::Command;
using core::Event;

namespace {

const char* originName(core::FrontWindow::Origin origin) {
    switch (origin) {
    case core::FrontWindow::Origin::x11:
        return "the X11 window manager";
    case core::FrontWindow::Origin::compositor:
        return "the compositor";
    case core::FrontWindow::Origin::accessibility:
        return "the accessibility bus";
    }
    return "?";
}

const char* chordName(core::ChordKeys keys) {
    switch (keys) {
    case core::ChordKeys::controlV:
        return "Control+V";
    case core::ChordKeys::controlShiftV:
        return "Control+Shift+V";
    case core::ChordKeys::shiftInsert:
        return "Shift+Insert";
    }
    return "?";
}

std::string millisecondsSince(double start, double end) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", (end - start) * 1000.0);
    return text;
}

} // namespace

Service::Service(Ports ports, Frame frame, std::shared_ptr<core::FnAction> fnAction)
    : ports_(ports), frame_(std::move(frame)), fnAction_(std::move(fnAction)),
      keyboard_(ports_.keys),
      pasteKeys_(apps::PasteKeyRules::defaultFile(),
                 [this](std::string_view message) { log(core::LogLevel::warn, message); }),
      paster_(
          ports_.clipboard,
          [this] {
              core::ChordKeys keys = chosenKeys_ ? *chosenKeys_ : chooseKeys();
              chosenKeys_.reset();
              // A right to post that is being brought back (a portal session restored at
              // start) is waited for, briefly.
              ports_.chord.settle(settleLimit);
              bool posted = ports_.chord.post(keys);
              note("paste",
                   std::string(chordName(keys)) + (posted ? " posted" : " could not be posted"));
              return posted;
          },
          frame_.after, frame_.now) {
    if (ports_.selection) {
        // The keys are chosen before the snapshot, since Shift+Insert pastes the selection.
        paster_.offerOnSelection(*ports_.selection, [this] {
            chosenKeys_ = chooseKeys();
            return *chosenKeys_ == core::ChordKeys::shiftInsert;
        });
    }
    if (frame_.note) {
        paster_.trace = [this](const std::string& step) { note("paste", step); };
    }
    paster_.prepare = [this] { ports_.chord.prepare(); };
    globe_ = std::make_unique<core::GlobeSetting>(
        fnAction_, std::nullopt,
        [this](core::LogLevel level, std::string_view message) { log(level, message); });
}

Service::~Service() {
    checkHeldKey(false);
}

void Service::log(core::LogLevel level, std::string_view message) {
    frame_.emit({Event::log{level, std::string(message)}});
}

void Service::note(std::string_view topic, std::string_view text) {
    if (frame_.note) {
        frame_.note(topic, text);
    }
}

core::ChordKeys Service::chooseKeys() {
    const std::optional<core::FrontWindow> front = ports_.windows.frontWindow();
    return pasteKeys_.chordFor(front, [&]() -> std::optional<std::string> {
        if (!front || !front->processId) {
            return std::nullopt;
        }
        const double start = frame_.now();
        std::optional<std::string> role = ports_.accessibility.focusedRole(*front->processId);
        note("paste", "the focused element's role: " + role.value_or("unknown") + ", read in " +
                          millisecondsSince(start, frame_.now()));
        return role;
    });
}

void Service::handle(std::string_view line) {
    std::optional<Command> command = core::decodeCommand(line);
    if (!command) {
        log(core::LogLevel::warn, droppedLineMessage);
        return;
    }
    handle(*command);
}

template <class> inline constexpr bool alwaysFalse = false;

void Service::handle(const Command& command) {
    std::visit(
        [this](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Command::configure>) {
                configure(c);
            } else if constexpr (std::is_same_v<T, Command::permissions>) {
                reportPermissions(c.prompt);
            } else if constexpr (std::is_same_v<T, Command::escape>) {
                escape(c);
            } else if constexpr (std::is_same_v<T, Command::paste>) {
                paste(c);
            } else if constexpr (std::is_same_v<T, Command::frontApp>) {
                frame_.emit({frontApp(c.id)});
            } else if constexpr (std::is_same_v<T, Command::readField>) {
                frame_.emit({Event::field{c.id, fieldOfApp(c.processId)}});
            } else {
                static_assert(alwaysFalse<T>, "every command needs its own route");
            }
        },
        command.value);
}

void Service::stop() {
    globe_->release();
    // A paste under way gives the user's clipboard back first, without an outcome.
    paster_.stop();
    // The user's clipboard outlives the helper: what it owns goes to whoever keeps it.
    ports_.clipboard.handOver(handOverLimit);
}

// -- permissions ------------------------------------------------------------------------------

void Service::reportPermissions(bool prompt) {
    ports_.chord.settle(settleLimit);
    if (prompt) {
        ports_.accessibility.askToEnable();
        ports_.keys.askToServe();
        ports_.chord.prompt();
    }
    Event::permissions answer;
    answer.accessibility = ports_.accessibility.available();
    answer.listen = ports_.keys.available();
    // The host tells its user what to grant by this: a keystroke that reaches X11 windows
    // alone (XTEST on a Wayland session) does not count.
    answer.post = ports_.chord.canPost() && ports_.chord.reachesEveryWindow();
    if (frame_.note) {
        for (auto [job, allowed] :
             {std::pair{"accessibility", answer.accessibility}, std::pair{"listen", answer.listen},
              std::pair{"post", answer.post}}) {
            std::string why = allowed || !frame_.whyNot ? "" : ": " + frame_.whyNot(job);
            note("permissions", std::string(job) + (allowed ? " true" : " false") + why);
        }
    }
    frame_.emit({answer});
}

// -- the front application and its fields -----------------------------------------------------

core::Event::frontApp Service::frontApp(const std::string& id) {
    const double start = frame_.now();
    Event::frontApp event;
    event.id = id;
    std::optional<core::FrontWindow> front = ports_.windows.frontWindow();
    if (!front) {
        note("frontApp", "no window in front (" + millisecondsSince(start, frame_.now()) + ")");
        return event;
    }
    const double named = frame_.now();
    // The names first: the site reading takes what is left of the answer's time.
    apps::AppNames names = entries_.namesOf(*front);
    event.bundleId = names.bundleId;
    event.name = names.name;
    event.processId = front->processId;
    const double siteStart = frame_.now();
    const double left = answerLimit - answerReserve - (siteStart - start);
    if (front->processId && left > 0) {
        event.site = ports_.accessibility.site(*front->processId, left);
    }
    if (frame_.note) {
        note("frontApp", std::string("window named by ") + originName(front->origin) + " in " +
                             millisecondsSince(start, named) + ", process " +
                             (front->processId ? std::to_string(*front->processId) : "unknown") +
                             ", site " + (event.site ? "found" : "none") + " in " +
                             millisecondsSince(siteStart, frame_.now()));
    }
    return event;
}

core::FieldReading Service::fieldOfApp(std::int64_t processId) {
    using core::FieldStatus;
    // A number outside the range of process ids names no process, so none in front.
    if (processId < std::numeric_limits<std::int32_t>::min() ||
        processId > std::numeric_limits<std::int32_t>::max()) {
        return {.status = FieldStatus::otherApp};
    }
    auto process = static_cast<std::int32_t>(processId);
    const double start = frame_.now();
    std::optional<core::FrontWindow> front = ports_.windows.frontWindow();
    if (!front || front->processId != process) {
        note("readField", std::string("otherApp: ") +
                              (front ? std::string("the window in front, named by ") +
                                           originName(front->origin) + ", is another process's"
                                     : "no window in front") +
                              " (" + millisecondsSince(start, frame_.now()) + ")");
        return {.status = FieldStatus::otherApp};
    }
    const double named = frame_.now();
    const double left = answerLimit - answerReserve - (named - start);
    // The window's source took all the time there was: the field cannot be asked in time.
    core::FieldReading reading = left > 0 ? ports_.accessibility.readField(process, left)
                                          : core::FieldReading{.status = FieldStatus::unreadable};
    if (frame_.note) {
        note("readField", std::string(core::wireName(reading.status)) + ": window named by " +
                              originName(front->origin) + " in " + millisecondsSince(start, named) +
                              ", field read in " + millisecondsSince(named, frame_.now()));
    }
    return reading;
}

// -- pasting ----------------------------------------------------------------------------------

void Service::paste(const Command::paste& command) {
    paster_.paste(
        command.text, command.mode, [this, id = command.id](const core::PasteOutcome& outcome) {
            frame_.emit({Event::pasted{id, outcome.result, outcome.readMs, outcome.snapshotMs}});
        });
}

// -- keys -------------------------------------------------------------------------------------

void Service::configure(const Command::configure& command) {
    std::optional<std::filesystem::path> file;
    if (command.stateDirectory) {
        file = std::filesystem::path(*command.stateDirectory) / core::GlobeSetting::fileName;
    }
    if (file != globeFile_) {
        globe_->release();
        globeFile_ = file;
        globe_ = std::make_unique<core::GlobeSetting>(
            fnAction_, globeFile_,
            [this](core::LogLevel level, std::string_view message) { log(level, message); });
    }
    if (tracker_.isDown()) {
        emitReports(tracker_.released());
    }
    checkHeldKey(tracker_.isDown());
    tracker_.setShortcut(command.shortcut);
    // The source learns the new shortcut while stopped, so that one that binds shortcuts
    // binds only the new one.
    listen(false);
    ports_.keys.want(command.shortcut, tracker_.watchEscape);
    listen(command.shortcut.has_value());
    if (command.shortcut == core::Shortcut::fn && command.holdGlobe) {
        globe_->hold();
    } else {
        globe_->release();
    }
}

void Service::escape(const Command::escape& command) {
    tracker_.watchEscape = command.watch;
    ports_.keys.want(tracker_.shortcut(), tracker_.watchEscape);
}

void Service::emitReports(const std::vector<core::KeyReport>& reports) {
    for (const core::KeyReport& report : reports) {
        if (const auto* key = std::get_if<core::KeyReport::key>(&report.value)) {
            frame_.emit({Event::key{key->state}});
        } else {
            frame_.emit({Event::escape{}});
        }
    }
}

void Service::deliver(const core::KeyInput& input) {
    emitReports(tracker_.handle(input));
    checkHeldKey(tracker_.isDown());
}

void Service::listen(bool on) {
    for (keys::Keyboard::Token token : monitors_) {
        keyboard_.removeMonitor(token);
    }
    monitors_.clear();
    if (!on) {
        return;
    }
    if (auto token = keyboard_.addMonitor(keys::flagsChangedMask, [this](const auto& event) {
            deliver({core::KeyInput::modifiersChanged{event.keyCode, event.modifiers}});
        })) {
        monitors_.push_back(*token);
    }
    if (auto token = keyboard_.addMonitor(keys::keyDownMask, [this](const auto& event) {
            deliver({core::KeyInput::keyDown{event.keyCode}});
        })) {
        monitors_.push_back(*token);
    }
}

void Service::checkHeldKey(bool on) {
    if (on == heldKeyChecking_) {
        return;
    }
    heldKeyChecking_ = on;
    // A round that is stopped leaves its pending tick without effect.
    ++heldKeyRound_;
    if (on) {
        scheduleHeldKeyTick();
    }
}

void Service::scheduleHeldKeyTick() {
    frame_.after(heldKeyInterval, [this, round = heldKeyRound_] {
        if (round != heldKeyRound_) {
            return;
        }
        heldKeyTick();
        if (round == heldKeyRound_) {
            scheduleHeldKeyTick();
        }
    });
}

void Service::heldKeyTick() {
    std::optional<core::Shortcut> shortcut = tracker_.shortcut();
    if (!shortcut || !tracker_.isDown()) {
        return;
    }
    if (core::canBeDown(*shortcut, keyboard_.modifiersHeld())) {
        return;
    }
    emitReports(tracker_.released());
    // Stops this timer: the shortcut is up now.
    checkHeldKey(tracker_.isDown());
}

} // namespace pluvo::helper::app
