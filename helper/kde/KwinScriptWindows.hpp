// The window in front as a KWin script reports it, where KWin is on the session bus but does
// not offer this program its window list. KWin has no D-Bus call that names the active window;
// a script loaded through org.kde.kwin.Scripting can read it and call the helper back. The
// script is loaded once, reports the active window at start and at each activation, and is
// unloaded when the helper stops. Reports are taken from KWin's own bus connection only.
//
// Main thread only.
#pragma once

#include "loop/Handles.hpp"
#include "loop/OwnContext.hpp"
#include "pluvo/core/desktop/Windows.hpp"

#include <filesystem>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo::helper::kde {

// Where the helper answers the script on the bus.
inline constexpr const char* scriptReportPath = "/org/pluvo/Helper/ActiveWindow";
inline constexpr const char* scriptReportInterface = "org.pluvo.Helper.ActiveWindow";

// The script's text: it reports to `busName` (the helper's unique name) on KWin 5 and 6.
std::string activeWindowScript(std::string_view busName);

// The window a report names: `{}` when no window is active, else pid, desktopFile,
// resourceClass and caption (resourceName is the program's name for Wayland windows and is
// passed by). None for a report that cannot be read.
std::optional<std::optional<core::FrontWindow>> windowOfReport(std::string_view report);

// Seconds the first question waits for the script's first report, and for each call to KWin.
inline constexpr double firstReportLimit = 0.5;
inline constexpr int kwinCallTimeoutMs = 1000;

class KwinScriptWindows final : public core::WindowSource {
public:
    // Loads the script into the KWin on `bus`, writing it into `scriptDirectory` (which only
    // this user may enter). Its D-Bus traffic runs from `context`'s loop.
    KwinScriptWindows(GDBusConnection* bus, GMainContext* context,
                      std::filesystem::path scriptDirectory);
    ~KwinScriptWindows() override;
    KwinScriptWindows(const KwinScriptWindows&) = delete;
    KwinScriptWindows& operator=(const KwinScriptWindows&) = delete;

    // The active window of the last report; the first question waits a moment for it.
    std::optional<core::FrontWindow> frontWindow() override;

    // Unloads the script (bounded) and removes its file.
    void unload();

private:
    void kwinAppeared(const std::string& owner);
    void kwinVanished();
    void load();
    void run(std::int32_t id, int attempt);
    void report(const gchar* sender, const gchar* text);
    void call(const char* path, const char* interface, const char* method, GVariant* parameters,
              std::function<void(GVariant*)> done);

    Ref<GDBusConnection> bus_;
    OwnContext own_;
    std::filesystem::path scriptFile_;
    std::string plugin_;
    guint registration_ = 0;
    guint nameWatch_ = 0;
    std::string kwin_; // KWin's unique name while it is on the bus
    enum class State { waiting, loading, running, failed } state_ = State::waiting;
    std::optional<std::optional<core::FrontWindow>> kept_;
    bool waited_ = false;
    bool kwinGone_ = false; // the bus said KWin is not there
    std::shared_ptr<KwinScriptWindows*> self_;
};

} // namespace pluvo::helper::kde
