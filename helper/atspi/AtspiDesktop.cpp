#include "AtspiDesktop.hpp"

#include "FieldPart.hpp"
#include "WindowPart.hpp"
#include "loop/Timers.hpp"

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

core::FieldReading AtspiDesktop::readField(std::int32_t processId) {
    // The focus may still be moving after a new keyboard appeared on the seat.
    if (const double wait = quietUntil_ - now(); wait > 0) {
        g_usleep(static_cast<gulong>(wait * 1e6));
    }
    if (!available()) {
        return {.status = core::FieldStatus::unreadable};
    }
    if (!link_.connected()) {
        return core::readField(nullptr);
    }
    const double start = now();
    Calls calls(link_.lib());
    Element application = link_.applicationOf(processId, calls);
    if (!application) {
        return core::readField(nullptr);
    }
    bool warmingUp = link_.askToShowText(application, calls) < warmUpSeconds;
    bool timedOut = false;
    core::FieldReading reading = readOnce(application, timedOut);
    // A call that timed out may have left out a window of a reading that went through.
    while (warmingUp && now() - start + warmUpPause < warmUpReadingLimit &&
           (timedOut || (reading.status != core::FieldStatus::read &&
                         reading.status != core::FieldStatus::secure))) {
        g_usleep(static_cast<gulong>(warmUpPause * 1e6));
        link_.searchAgain(application);
        reading = readOnce(application, timedOut);
    }
    return reading;
}

core::FieldReading AtspiDesktop::readOnce(const Element& application, bool& timedOut) {
    Calls calls(link_.lib());
    Element focused = link_.focusedElement(application, calls);
    if (!focused) {
        timedOut = calls.stuck();
        return core::readField(nullptr);
    }
    FieldPart part(focused, calls, link_.textCounting(application, calls));
    auto reading = core::limitWindows(core::readField(&part, part.unit()));
    timedOut = calls.stuck();
    return reading;
}

std::optional<std::string> AtspiDesktop::site(std::int32_t processId) {
    if (gtkProcesses_.withoutChildProcesses(processId) || !available() || !link_.connected()) {
        return std::nullopt;
    }
    const double start = now();
    const double deadline = start + siteReadingLimit;
    Calls calls(link_.lib());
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
    Element focused = link_.focusedElement(application, calls);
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
    Calls calls(link.lib());
    std::optional<ActiveApplication> active = link.activeApplication(calls);
    if (!active) {
        return std::nullopt;
    }
    core::FrontWindow front;
    front.origin = core::FrontWindow::Origin::accessibility;
    front.processId = active->processId;
    // The names get what is left of the limit, and at least the time of two answers.
    Calls names(link.lib(),
                std::max(operationLimit - (now() - start), 2.0 * elementTimeoutMs / 1000));
    front.appId = link.nameOf(active->application, names);
    front.title = link.nameOf(active->frame, names);
    return front;
}

} // namespace pluvo::helper::atspi
