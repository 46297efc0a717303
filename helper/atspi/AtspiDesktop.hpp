// The accessibility tree of the desktop over AT-SPI2, for every kind of session: the focused
// field of an application, the web site its front window shows, and the application whose
// frame is active (the front window where nothing else can name it). Main thread only.
#pragma once

#include "Atspi.hpp"
#include "Buses.hpp"
#include "pluvo/core/desktop/Accessibility.hpp"
#include "pluvo/core/desktop/Windows.hpp"

namespace pluvo::helper::atspi {

// An application builds its accessibility tree when it is first asked for it (Firefox) or
// asked to show its text (Chromium): a reading within `warmUpSeconds` of the first request
// that reads no text field, or in which a call timed out, is tried again after a pause, for
// at most `warmUpReadingLimit` seconds in all.
inline constexpr double warmUpSeconds = 2.0;
inline constexpr double warmUpReadingLimit = 1.0;
inline constexpr double warmUpPause = 0.05;

// The time budget of one reading of the front window's web site, in seconds.
inline constexpr double siteReadingLimit = 0.15;

// The time budget of one reading of the focused element's role, in seconds: the paste keys wait
// for it.
inline constexpr double focusedRoleLimit = 0.2;

// Seconds the look for the active frame and the names of its application may take: the rest
// of a command's time is left for the reading that follows.
inline constexpr double frontWindowLimit = 1.0;

class AtspiDesktop final : public core::Accessibility {
public:
    // `hint` names the accessibility bus where the session announces it (X11's root window).
    explicit AtspiDesktop(Buses::BusHint hint = {}) : buses_(std::move(hint)), link_(buses_) {}

    bool available() override;
    // Why the applications' trees cannot be read now, in a sentence without a full stop.
    std::string whyUnavailable();
    void askToEnable() override;
    core::FieldReading readField(std::int32_t processId, double limit) override;
    std::optional<std::string> site(std::int32_t processId, double limit) override;
    // From the element the application announced as focused, asked whether it still is and
    // for its role (libatspi keeps the role once told): one or two calls. An application not
    // heard from since the helper connected is searched once (see Link::focusedElement).
    std::optional<std::string> focusedRole(std::int32_t processId) override;

    // Connects to the bus now, so that focus changes are heard from now on; false while there
    // is no bus.
    bool connect() { return link_.connected(); }

    // Starts connecting to the bus in the background (see Buses::connectEarly).
    void connectEarly() { buses_.connectEarly(); }

    // Field readings wait until `when` (seconds of the monotonic clock): until then the
    // focus may be moving (the seat took in a new keyboard) and applications show it late.
    void quietUntil(double when) { quietUntil_ = when; }

    Buses& buses() { return buses_; }
    Link& link() { return link_; }

private:
    core::FieldReading readOnce(const Element& application, double deadline, bool& timedOut);

    Buses buses_;
    Link link_;
    GtkProcesses gtkProcesses_;
    double quietUntil_ = 0;
};

// The front window as the accessibility bus sees it: the frame in state ACTIVE, its
// application and that application's process.
class ActiveFrameWindows final : public core::WindowSource {
public:
    explicit ActiveFrameWindows(AtspiDesktop& desktop) : desktop_(desktop) {}
    std::optional<core::FrontWindow> frontWindow() override;

private:
    AtspiDesktop& desktop_;
};

} // namespace pluvo::helper::atspi
