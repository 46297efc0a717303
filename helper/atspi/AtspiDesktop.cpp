#include "AtspiDesktop.hpp"

#include "FieldPart.hpp"
#include "WindowPart.hpp"
#include "apps/BusNames.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <gio/gdesktopappinfo.h>

namespace pluvo::helper::atspi {

bool AtspiDesktop::available() {
    return buses_.accessibilityAvailable() && !link_.outdated();
}

std::string AtspiDesktop::whyUnavailable() {
    if (buses_.accessibilityAvailable() && link_.outdated()) {
        return "the accessibility bus was started again, and libatspi cannot join a new bus "
               "within the helper's process: fields are read again once the helper is started "
               "again";
    }
    return buses_.whyUnavailable();
}

void AtspiDesktop::askToEnable() {
    buses_.askToEnableAccessibility();
}

namespace {

// How far a reading got: to the application's focused element, its role, its caret, its text.
int progress(core::FieldStatus status) {
    switch (status) {
    case core::FieldStatus::notTextField:
        return 1;
    case core::FieldStatus::noCursor:
        return 2;
    case core::FieldStatus::unreadable:
        return 3;
    case core::FieldStatus::read:
    case core::FieldStatus::secure:
        return 4;
    default:
        return 0;
    }
}

// Names on the session bus looked at to find the application id of a process.
constexpr int busNameLimit = 16;

// The application id the process owns as a name on the session bus, where a desktop entry has
// that id: a GApplication (GTK) owns its application id there, a KDE application its service
// name ("org.kde.kwrite", or "org.kde.kwrite-PID" where one runs for each process).
std::optional<std::string> busApplicationId(GDBusConnection* bus, std::int32_t processId) {
    const std::string ownSuffix = "-" + std::to_string(processId);
    int asked = 0;
    for (const std::string& name : apps::busNames(bus, elementTimeoutMs)) {
        if (asked >= busNameLimit) {
            break;
        }
        std::string id = name;
        if (id.starts_with(':') || id.find('.') == std::string::npos ||
            id.starts_with("org.freedesktop.") || id.starts_with("org.a11y.")) {
            continue;
        }
        if (id.ends_with(ownSuffix)) {
            id.resize(id.size() - ownSuffix.size());
        }
        GDesktopAppInfo* entry = g_desktop_app_info_new((id + ".desktop").c_str());
        if (!entry) {
            continue;
        }
        g_object_unref(entry);
        ++asked;
        if (apps::ownerProcess(bus, name.c_str(), elementTimeoutMs) == processId) {
            return id;
        }
    }
    return std::nullopt;
}

} // namespace

core::FieldReading AtspiDesktop::readField(std::int32_t processId, double limit) {
    const double start = now();
    const double deadline = start + limit;
    // The focus may still be moving after a new keyboard appeared on the seat.
    if (const double wait = std::min(quietUntil_, deadline) - now(); wait > 0) {
        g_usleep(static_cast<gulong>(wait * 1e6));
    }
    if (!available()) {
        return {.status = core::FieldStatus::unreadable};
    }
    if (!link_.connected()) {
        return core::readField(nullptr);
    }
    Calls calls(link_.lib(), deadline - now());
    Element application = link_.applicationOf(processId, calls);
    if (!application) {
        return core::readField(nullptr);
    }
    bool warmingUp = link_.askToShowText(application, calls) < warmUpSeconds;
    bool timedOut = false;
    core::FieldReading reading = readOnce(application, deadline, timedOut);
    // A call that timed out may have left out a window of a reading that went through.
    while (warmingUp && now() - start + warmUpPause < warmUpReadingLimit &&
           now() + warmUpPause < deadline &&
           (timedOut || (reading.status != core::FieldStatus::read &&
                         reading.status != core::FieldStatus::secure))) {
        g_usleep(static_cast<gulong>(warmUpPause * 1e6));
        link_.searchAgain(application);
        bool retryTimedOut = false;
        core::FieldReading retry = readOnce(application, deadline, retryTimedOut);
        if (retryTimedOut && progress(retry.status) < progress(reading.status)) {
            // The application stopped answering before the retry got as far as the reading
            // before it, which stands: the retry tells less, not something else.
            break;
        }
        reading = std::move(retry);
        timedOut = retryTimedOut;
    }
    return reading;
}

core::FieldReading AtspiDesktop::readOnce(const Element& application, double deadline,
                                          bool& timedOut) {
    Calls calls(link_.lib(), deadline - now());
    const Toolkit toolkit = link_.toolkitOf(application, calls);
    Element focused = link_.focusedElement(application, toolkit, calls);
    if (!focused) {
        timedOut = calls.stuck();
        return core::readField(nullptr);
    }
    FieldPart part(focused, calls, toolkit);
    auto reading = core::limitWindows(core::readField(&part, part.unit()));
    timedOut = calls.stuck();
    return reading;
}

std::optional<std::string> AtspiDesktop::site(std::int32_t processId, double limit) {
    const double start = now();
    if (gtkProcesses_.withoutChildProcesses(processId) || !available() || !link_.connected()) {
        return std::nullopt;
    }
    const double deadline = start + std::min(siteReadingLimit, limit);
    Calls calls(link_.lib(), start + limit - now());
    Element application = link_.applicationOf(processId, calls);
    if (!application) {
        return std::nullopt;
    }
    link_.askToShowText(application, calls);
    Element window = link_.frontWindow(application, calls);
    if (!window) {
        return std::nullopt;
    }
    if (auto document = documentAddress(window, elementTimeoutMs, calls)) {
        if (auto host = core::webHost(*document)) {
            return host;
        }
    }
    // The page that holds the focus is the one in front.
    if (Element focused =
            link_.focusedElement(application, link_.toolkitOf(application, calls), calls)) {
        if (auto address = focusedWebPage(window, focused, calls, deadline)) {
            return core::webHost(*address);
        }
    }
    // The toolkit searches its own tree in one call where it can; the window is walked only
    // where it cannot.
    if (WebPageSearch search = findWebPage(window, calls, deadline); search.answered) {
        return search.address ? core::webHost(*search.address) : std::nullopt;
    }
    core::OutOfTime outOfTime = [deadline] { return now() > deadline; };
    WindowPart part(window, calls, elementTimeoutMs, outOfTime);
    return core::siteHost(std::nullopt, &part, outOfTime);
}

std::optional<std::string> AtspiDesktop::focusedRole(std::int32_t processId) {
    if (!available() || !link_.connected()) {
        return std::nullopt;
    }
    Calls calls(link_.lib(), focusedRoleLimit);
    Element application = link_.applicationOf(processId, calls);
    if (!application) {
        return std::nullopt;
    }
    Element focused = link_.focusedElement(application, link_.toolkitOf(application, calls), calls);
    if (!focused) {
        return std::nullopt;
    }
    std::optional<AtspiRole> role = roleOf(focused, elementTimeoutMs, calls);
    if (!role) {
        return std::nullopt;
    }
    gchar* name = link_.lib().atspi_role_get_name(*role);
    std::optional<std::string> result;
    if (name) {
        result = name;
    }
    g_free(name);
    return result;
}

std::optional<core::FrontWindow> ActiveFrameWindows::frontWindow() {
    if (!desktop_.available() || !desktop_.connect()) {
        return std::nullopt;
    }
    Link& link = desktop_.link();
    const double start = now();
    Calls calls(link.lib(), frontWindowLimit);
    std::optional<ActiveApplication> active = link.activeApplication(calls);
    if (!active) {
        return std::nullopt;
    }
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::accessibility;
    front.processId = active->processId;
    // The names get what is left of the limit, and at least the time of two answers.
    Calls names(link.lib(),
                std::max(frontWindowLimit - (now() - start), 2.0 * elementTimeoutMs / 1000));
    front.appId = link.nameOf(active->application, names);
    front.title = link.nameOf(active->frame, names);
    if (GDBusConnection* session = desktop_.buses().sessionBus()) {
        front.desktopId = busApplicationId(session, active->processId);
    }
    return front;
}

} // namespace pluvo::helper::atspi
