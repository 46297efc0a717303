// The helper's service: it carries out each command with the desktop's ports and writes the
// events. It owns what lives as long as the process: the shortcut tracker and the key
// monitors, the Fn-key guard and its remembered file, the paster. Main thread only.
#pragma once

#include "apps/DesktopEntry.hpp"
#include "apps/PasteKeys.hpp"
#include "keys/Keyboard.hpp"
#include "pluvo/core/GlobeSetting.hpp"
#include "pluvo/core/Messages.hpp"
#include "pluvo/core/Paster.hpp"
#include "pluvo/core/ShortcutTracker.hpp"
#include "pluvo/core/desktop/Accessibility.hpp"
#include "pluvo/core/desktop/Clipboard.hpp"
#include "pluvo/core/desktop/KeySource.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "pluvo/core/desktop/Windows.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pluvo::helper::app {

inline constexpr std::string_view droppedLineMessage = "A line that could not be read was dropped.";

// Seconds the clipboard's keeper has to take the contents over when the helper stops.
inline constexpr double handOverLimit = 0.5;

// Seconds between two looks at the keys held while the shortcut is down.
inline constexpr double heldKeyInterval = 1.0;

// Seconds `permissions` and a paste wait for a paste chord that is settling (a portal session
// being restored).
inline constexpr double settleLimit = 2.0;

// Seconds from the start of a `frontApp` or `readField` to its answer, whatever the desktop and
// the application do; the host waits no longer. Of it, `answerReserve` is kept for what comes
// after the last question to the desktop: the answer is put together and written.
inline constexpr double answerLimit = 1.5;
inline constexpr double answerReserve = 0.1;

// The desktop as the service reaches it. None of these is owned; all outlive the service.
struct Ports {
    core::WindowSource& windows;
    core::Accessibility& accessibility;
    core::KeySource& keys;
    core::Clipboard& clipboard;
    core::PasteChord& chord;
    // The selection that Shift+Insert pastes (X11's PRIMARY), where the session has one.
    core::Pasteboard* selection = nullptr;
};

// What the process frame hands in.
struct Frame {
    std::function<void(const core::Event&)> emit;             // writes one event line
    std::function<void(double, std::function<void()>)> after; // runs work later, on this thread
    std::function<double()> now;                              // seconds of a monotonic clock
    // Opt-in diagnostics: one line per decision (empty: off), and why a job ("accessibility",
    // "listen", "post") cannot be done now.
    std::function<void(std::string_view topic, std::string_view text)> note = {};
    std::function<std::string(std::string_view job)> whyNot = {};
};

class Service {
public:
    Service(Ports ports, Frame frame, std::shared_ptr<core::FnAction> fnAction);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Decodes one trimmed command line and carries the command out; a line that is not a
    // command gets the one warning.
    void handle(std::string_view line);
    void handle(const core::Command& command);

    // Puts back what the helper changed on the desktop before the process exits: the Fn-key
    // action, the user's clipboard when a paste is under way, then the clipboard's contents go
    // to whoever keeps them.
    void stop();

    // Whether a paste is under way or waiting.
    bool pasting() const { return paster_.busy() || paster_.waiting() > 0; }

private:
    void reportPermissions(bool prompt);
    void configure(const core::Command::configure& command);
    void escape(const core::Command::escape& command);
    void paste(const core::Command::paste& command);
    core::Event::frontApp frontApp(const std::string& id);
    core::FieldReading fieldOfApp(std::int64_t processId);

    // The key monitors that feed the tracker, and the held-key check that forces the shortcut
    // up when its keys are no longer held (a release that never arrived).
    void listen(bool on);
    void checkHeldKey(bool on);
    void scheduleHeldKeyTick();
    void heldKeyTick();
    void deliver(const core::KeyInput& input);
    void emitReports(const std::vector<core::KeyReport>& reports);
    void log(core::LogLevel level, std::string_view message);
    void note(std::string_view topic, std::string_view text);
    // The paste keys for the window in front now.
    core::ChordKeys chooseKeys();

    Ports ports_;
    Frame frame_;
    std::shared_ptr<core::FnAction> fnAction_;
    std::optional<std::filesystem::path> globeFile_;
    std::unique_ptr<core::GlobeSetting> globe_;
    core::ShortcutTracker tracker_;
    keys::Keyboard keyboard_;
    std::vector<keys::Keyboard::Token> monitors_;
    bool heldKeyChecking_ = false;
    std::uint64_t heldKeyRound_ = 0;
    apps::DesktopEntries entries_;
    apps::PasteKeyRules pasteKeys_;
    // The paste keys chosen at the start of the paste under way, when they were chosen then.
    std::optional<core::ChordKeys> chosenKeys_;
    core::Paster paster_;
};

} // namespace pluvo::helper::app
