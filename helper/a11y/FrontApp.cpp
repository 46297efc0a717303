// The `frontApp` route: the application in front, its names and process, and the host of the
// web site its window shows.
#include "../Commands.hpp"
#include "../State.hpp"
#include "../x11/ActiveWindow.hpp"
#include "AccessibilityBus.hpp"
#include "Atspi.hpp"
#include "DesktopEntry.hpp"
#include "WindowPart.hpp"

namespace pluvo::helper {

namespace {

std::optional<std::string> siteOf(std::int32_t processId) {
    if (!a11y::atspiConnected(display.get())) {
        return std::nullopt;
    }
    const double start = now();
    a11y::Calls calls;
    a11y::Element application = a11y::applicationOf(processId, display.get(), calls);
    a11y::Element window = a11y::frontWindow(application, calls);
    std::optional<std::string> document;
    if (window) {
        document = a11y::documentAddress(window, a11y::elementTimeoutMs, calls);
    }
    core::OutOfTime outOfTime = [start] { return now() - start > siteReadingLimit; };
    a11y::WindowPart part(window, calls, a11y::elementTimeoutMs, outOfTime);
    return core::siteHost(document, window ? &part : nullptr, outOfTime);
}

} // namespace

core::Event::frontApp frontApp(const std::string& id) {
    core::Event::frontApp event;
    event.id = id;
    std::optional<x11::ActiveWindow> front;
    if (display && display->usable()) {
        front = x11::activeWindow(*display);
    }
    if (!front) {
        return event;
    }
    if (front->processId && a11y::accessibilityAvailable(display.get())) {
        event.site = siteOf(*front->processId);
    }
    a11y::AppNames names = a11y::namesOf(*front);
    event.bundleId = names.bundleId;
    event.name = names.name;
    if (front->processId) {
        event.processId = *front->processId;
    }
    return event;
}

} // namespace pluvo::helper
