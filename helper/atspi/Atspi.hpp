// The helper's use of libatspi: the connection to the accessibility bus, bounded calls into
// applications, and the look-ups that the field, front-application and site readings share
// (the application of a process, its window in front, its focused element, its text counting,
// the application whose frame is active).
//
// libatspi ends the process when it is used without a bus, so nothing here calls it before
// `Link::connected` has found the bus and connected. Main thread only.
#pragma once

#include "AtspiLibrary.hpp"
#include "Buses.hpp"
#include "loop/Handles.hpp"

#include <atspi/atspi.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pluvo::helper::atspi {

// The longest wait for one answer of an application: about its root, windows and focused
// element, and about the elements below a window.
inline constexpr int elementTimeoutMs = 100;
inline constexpr int childTimeoutMs = 50;

// Seconds one whole operation (a field reading, a site reading, the look for the active frame)
// may spend in calls into applications: room for a dozen answers at the longest wait, and the
// site search's own budget. An application that answers every call slowly is cut off there.
inline constexpr double operationLimit = 1.5;

// A counted reference to an accessible element of libatspi (loop/Handles.hpp).
using Element = Ref<AtspiAccessible>;

// The calls of one reading. Each call runs with the time-out of the element it is made on,
// shortened to what is left before the reading's deadline. Once a call has failed after
// waiting out its time-out, or the deadline has passed, the application is taken to be stuck
// and the rest of the reading makes no further call, so that a stuck application costs one
// time-out per reading rather than one per query, and a slow one no more than the deadline.
class Calls {
public:
    // `limit`: seconds from now that all calls of the reading may take together.
    explicit Calls(const AtspiLibrary& library, double limit = operationLimit);

    // The functions of libatspi.
    const AtspiLibrary& lib() const { return *library_; }

    // Runs `call(GError**)`, which answers whether it succeeded, with `timeoutMs` in force.
    // False without running it once the application is taken to be stuck.
    template <class F> bool run(int timeoutMs, F&& call) {
        if (stuck_ || (timeoutMs = allowed(timeoutMs)) <= 0) {
            return false;
        }
        double start = begin(timeoutMs);
        GError* error = nullptr;
        bool ok = call(&error);
        if (error) {
            g_error_free(error);
            ok = false;
        }
        end(ok, start, timeoutMs);
        return ok;
    }
    bool stuck() const { return stuck_; }
    // Seconds left before the deadline (negative past it).
    double left() const;

    // The states `element` answered with earlier in this reading, if it was asked; and what
    // it answered, kept for the rest of the reading.
    const Ref<AtspiStateSet>* knownStates(const Element& element) const;
    void keepStates(const Element& element, Ref<AtspiStateSet> states);

private:
    int allowed(int timeoutMs);
    double begin(int timeoutMs);
    void end(bool ok, double start, int timeoutMs);
    const AtspiLibrary* library_;
    double deadline_;
    bool stuck_ = false;
    std::vector<std::pair<Element, Ref<AtspiStateSet>>> states_;
};

// Which processes run GTK (they have the library mapped), as /proc tells, without a question
// to the application; each process is looked at once.
class GtkProcesses {
public:
    // Whether the process runs GTK and has no child process now: such an application shows
    // no web page, since GTK's web views run their pages in processes of their own.
    bool withoutChildProcesses(std::int32_t processId);

private:
    // By process id: its start time, and whether it runs GTK.
    std::unordered_map<std::int32_t, std::pair<std::uint64_t, bool>> gtk_;
};

// The element's role, or none when it does not answer.
std::optional<AtspiRole> roleOf(const Element& element, int timeoutMs, Calls& calls);

// The element's child at `index`, or null when it does not answer.
Element childAt(const Element& parent, int index, int timeoutMs, Calls& calls);

// How many children the element has; none when it does not answer.
std::optional<int> childCount(const Element& element, int timeoutMs, Calls& calls);

// Whether the element holds `state`; none when it does not answer.
std::optional<bool> hasState(const Element& element, AtspiStateType state, int timeoutMs,
                             Calls& calls);

// The role in the vocabulary of the reading rules ("AXTextField", "AXWebArea", ...); other
// roles keep their AT-SPI name. `multiLine` tells a text area from a text field.
std::string roleName(const AtspiLibrary& library, AtspiRole role, bool multiLine);

// Whether an element of `role` that holds the state EDITABLE is the editing host of a web
// editor (a content-editable section or paragraph, a document in design mode), read as a text
// area. A read-only document or section is not a text field.
bool editingHostRole(AtspiRole role);

// Whether an element of `role` inside an editor stands on lines of its own.
bool blockRole(AtspiRole role);

// How an application's toolkit counts text positions.
enum class TextCounting {
    codePoints,       // GTK, Chromium and what AT-SPI prescribes
    utf16,            // Qt and LibreOffice: UTF-16 code units; a range that cuts a pair in two
                      // comes back from Qt with a '?' for each half it holds
    utf16WithFillers, // Gecko: UTF-16 code units; each character beyond U+FFFF comes with a
                      // U+FEFF filler for its second unit
};

// What the helper knows of an application's toolkit, from its name and version (and the
// application's name: LibreOffice shows itself through GTK's name).
struct Toolkit {
    TextCounting counting = TextCounting::codePoints;
    // GTK 4 marks its windows SHOWING but nothing below them: there VISIBLE stands for it.
    bool showingOnlyOnWindows = false;
    // Chromium, whose selection offsets are converted once too often (see FieldPart).
    bool chromium = false;
};

// The toolkit of `name` (AT-SPI's toolkit name) at `version`, in the application `application`.
Toolkit toolkitNamed(std::string_view name, std::string_view version, std::string_view application);

// The search for the focused element of an application that cannot search itself (no
// Collection interface): at most this many elements, within this many seconds.
inline constexpr int focusSearchBudget = 300;
inline constexpr double focusSearchLimit = 0.2;
// Seconds before a process found without an application on the bus is asked about again.
inline constexpr double missingPause = 1.0;

// Seconds before an application whose search ran out of time is searched again.
inline constexpr double slowSearchPause = 2.0;

// An application whose frame is the active one.
struct ActiveApplication {
    Element application;
    Element frame;
    std::int32_t processId = 0;
};

// The link of libatspi to the desktop's accessibility bus, and what the helper learns from the
// applications' announcements: the element each one last gave the focus to.
class Link {
public:
    explicit Link(Buses& buses) : buses_(buses) {}
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects libatspi to the accessibility bus on first use, once that bus answers, without
    // ever starting a bus, and listens for focus changes. False while there is none, and for
    // good if libatspi could not be loaded or could not connect.
    bool connected();

    // Whether libatspi is connected to a bus that has since been replaced by a new one (the
    // session started at-spi-bus-launcher again). libatspi keeps the old bus's applications
    // for good once connected, so it cannot join the new bus within this process.
    bool outdated();

    // The functions of libatspi; only once `connected` said true.
    const AtspiLibrary& lib() const { return library_; }

    // The accessibility root of the application whose process is `processId`, or null. The
    // answer is kept until the registry's list of applications changes or the application
    // leaves the bus.
    Element applicationOf(std::int32_t processId, Calls& calls);

    // The application's window in front (state ACTIVE), else its first window, or null.
    Element frontWindow(const Element& application, Calls& calls);

    // The application's focused element, or null: the element it announced last, else the
    // one its front window's Collection finds, else the one a bounded search of that window
    // finds. Some toolkits leave the state FOCUSED on containers (Qt's fillers, LibreOffice's
    // panels) as well as on the element that has the keyboard focus: a focused element that
    // is editable is taken over one that is not.
    Element focusedElement(const Element& application, const Toolkit& toolkit, Calls& calls);

    // The application's toolkit; asked once for each application.
    Toolkit toolkitOf(const Element& application, Calls& calls);

    // Asks the application, once for each process, to show its text to accessibility clients.
    // Chromium and the Electron apps built on it keep their web content and most of their own
    // views out of the tree until a client asks for an element's attributes or relations, as
    // a screen reader does. The answer is not looked at. Gives the seconds since the
    // application was first asked (0 when it was asked now).
    double askToShowText(const Element& application, Calls& calls);

    // Lets the application be searched for its focused element again although its last
    // search ran out of time (while it builds its tree on first use).
    void searchAgain(const Element& application);

    // The application with an active frame, the one that announced a focus change last first;
    // none when no application shows one.
    std::optional<ActiveApplication> activeApplication(Calls& calls);

    // The element's name, or none.
    std::optional<std::string> nameOf(const Element& element, Calls& calls);

private:
    enum class State { none, connected, failed };
    static void noteFocus(AtspiEvent* event, void* self);
    static void noteActivation(AtspiEvent* event, void* self);
    void dropGoneNotes();
    std::optional<std::uint32_t> processOf(GDBusConnection* bus, const std::string& name);
    // The first focused element that is editable in the breadth-first order (then `editable`
    // is set), else the first focused one; `exhausted` tells that the search ran out of its
    // budget before its end.
    Element searchFocused(const Element& scope, const Toolkit& toolkit, Calls& calls,
                          bool& exhausted, bool& editable);
    // The first focused element (that is also editable, with `editable`) below `scope` that
    // the application's Collection finds, or null; none when it cannot search.
    std::optional<Element> collectFocused(const Element& scope, bool editable, Calls& calls);
    // The application of the process (null: none registered), or none when that cannot be
    // told now.
    std::optional<Element> findApplication(GDBusConnection* bus, std::int32_t processId,
                                           Calls& calls);
    void watchApplications(GDBusConnection* bus);
    void unwatchApplications();
    static void applicationsChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant*, gpointer self);
    static void nameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer self);

    Buses& buses_;
    AtspiLibrary library_;
    State state_ = State::none;
    std::string address_; // the bus libatspi is connected to
    // The element that last gained the keyboard focus in each application (by its bus name),
    // as the applications announce it or a search found it. A note is only a hint: it is
    // checked before use.
    std::unordered_map<std::string, Element> notedFocus_;
    // Noted elements that are focused but not editable, for which a search of the window found
    // no focused element that is: not searched again while the note stays.
    std::unordered_map<std::string, Element> searchedBeyond_;
    // The toolkit of each application (by bus name).
    std::unordered_map<std::string, Toolkit> toolkits_;
    // When each application (by bus name) last announced a focus change or an activation.
    std::unordered_map<std::string, std::uint64_t> lastActivity_;
    std::uint64_t activityClock_ = 0;
    // Applications (by bus name) whose search for their focused element ran out of time, and
    // when. The search goes on in the application after the helper stops waiting, so it is
    // not asked for again until the application announces a focus change or `slowSearchPause`
    // has passed (an application that announces no focus, such as Chromium on Wayland, whose
    // windows are never active, would otherwise never be searched again).
    std::unordered_map<std::string, double> slowSearches_;
    // Applications (by bus name: one for each process, never reused) asked to show their text.
    // The time of the request.
    std::unordered_map<std::string, double> askedToShowText_;
    // Process ids of the applications' bus names; a name is never reused while the bus runs.
    std::unordered_map<std::string, std::uint32_t> processOfName_;
    // The application of each process as last found (null: none was registered), while the
    // bus that is watched for changes stays the same.
    std::unordered_map<std::int32_t, Element> applications_;
    // When each process (by id) was last found without an application on the bus.
    std::unordered_map<std::int32_t, double> missingSince_;
    Ref<GDBusConnection> watchedBus_;
    guint registryWatch_ = 0;
    guint ownerWatch_ = 0;
};

} // namespace pluvo::helper::atspi
