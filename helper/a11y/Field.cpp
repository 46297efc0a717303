// The `readField` route: the focused text field of the application in front, read over AT-SPI.
#include "../Commands.hpp"
#include "../State.hpp"
#include "../x11/ActiveWindow.hpp"
#include "AccessibilityBus.hpp"
#include "Atspi.hpp"
#include "FieldPart.hpp"

#include <limits>

namespace pluvo::helper {

core::FieldReading fieldOfApp(std::int64_t processId) {
    using core::FieldStatus;
    // A number outside the range of process ids names no process, so none in front.
    if (processId < std::numeric_limits<std::int32_t>::min() ||
        processId > std::numeric_limits<std::int32_t>::max()) {
        return {.status = FieldStatus::otherApp};
    }
    auto process = static_cast<std::int32_t>(processId);
    std::optional<x11::ActiveWindow> front;
    if (display && display->usable()) {
        front = x11::activeWindow(*display);
    }
    if (!front || front->processId != process) {
        return {.status = FieldStatus::otherApp};
    }
    if (!a11y::accessibilityAvailable(display.get())) {
        return {.status = FieldStatus::unreadable};
    }
    // Asking an application to show its text has no counterpart here; the note is kept so that
    // each process would be asked once.
    askedToShowText.insert(process);
    if (!a11y::atspiConnected(display.get())) {
        return core::readField(nullptr);
    }
    a11y::Calls calls;
    a11y::Element application = a11y::applicationOf(process, display.get(), calls);
    a11y::Element focused;
    if (application) {
        focused = a11y::focusedElement(application, calls);
    }
    if (!focused) {
        return core::readField(nullptr);
    }
    a11y::FieldPart part(focused, calls, a11y::textCounting(application, calls));
    return core::limitWindows(core::readField(&part, part.unit()));
}

} // namespace pluvo::helper
