// The `configure` and `escape` commands: the shortcut, the Escape watch, the Fn-key hold and
// the state directory of its remembered file.
#include "../Commands.hpp"
#include "../Process.hpp"
#include "../State.hpp"
#include "KeyMonitor.hpp"

namespace pluvo::helper {

void configure(const core::Command::configure& command) {
    std::optional<std::filesystem::path> file;
    if (command.stateDirectory) {
        file = std::filesystem::path(*command.stateDirectory) / core::GlobeSetting::fileName;
    }
    if (file != globeFile) {
        globe->release();
        globeFile = file;
        globe = std::make_unique<core::GlobeSetting>(fnAction, globeFile, &log);
    }
    if (tracker.isDown()) {
        emitReports(tracker.released());
    }
    checkHeldKey(tracker.isDown());
    tracker.setShortcut(command.shortcut);
    listen(command.shortcut.has_value());
    if (command.shortcut == core::Shortcut::fn && command.holdGlobe) {
        globe->hold();
    } else {
        globe->release();
    }
}

void escape(const core::Command::escape& command) {
    tracker.watchEscape = command.watch;
}

} // namespace pluvo::helper
