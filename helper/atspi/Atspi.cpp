#include "Atspi.hpp"

#include "loop/MainQueue.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pluvo::helper::atspi {

namespace {

const char* busNameOf(AtspiAccessible* element) {
    AtspiApplication* app = element ? reinterpret_cast<AtspiObject*>(element)->app : nullptr;
    return app ? app->bus_name : nullptr;
}

GVariant* busCall(GDBusConnection* bus, const char* destination, const char* path,
                  const char* interface, const char* method, GVariant* arguments,
                  const char* replyType) {
    return g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       elementTimeoutMs, nullptr, nullptr);
}

// The bus names of the applications registered with the accessibility registry, in the
// registry's order.
std::optional<std::vector<std::string>> registeredNames(GDBusConnection* bus) {
    GVariant* answer = busCall(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                               "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!answer) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    GVariantIter* children = nullptr;
    g_variant_get(answer, "(a(so))", &children);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(children, "(&s&o)", &name, &path)) {
        names.emplace_back(name);
    }
    g_variant_iter_free(children);
    g_variant_unref(answer);
    return names;
}

// Toplevel windows looked at to find the active one.
constexpr int windowLimit = 100;

} // namespace

Element childAt(const Element& parent, int index, int timeoutMs, Calls& calls) {
    AtspiAccessible* child = nullptr;
    bool answered = calls.run(timeoutMs, [&](GError** error) {
        child = calls.lib().atspi_accessible_get_child_at_index(parent.get(), index, error);
        return child != nullptr;
    });
    Element result = Element::adopt(child);
    return answered ? result : Element();
}

std::optional<int> childCount(const Element& element, int timeoutMs, Calls& calls) {
    int count = -1;
    if (!element || !calls.run(timeoutMs, [&](GError** error) {
            count = calls.lib().atspi_accessible_get_child_count(element.get(), error);
            return count >= 0;
        })) {
        return std::nullopt;
    }
    return count;
}

bool Link::connected() {
    if (state_ != State::none) {
        return state_ == State::connected;
    }
    auto address = buses_.accessibilityBusAddress();
    if (!address || !buses_.accessibilityAvailable()) {
        return false;
    }
    address_ = *address;
    // libatspi takes the bus from here; without it, it would ask the X server over a
    // connection of its own or the session bus, which it may start.
    g_setenv("AT_SPI_BUS_ADDRESS", address->c_str(), TRUE);
    if (!loadAtspi(library_)) {
        state_ = State::failed;
        return false;
    }
    library_.atspi_set_timeout(elementTimeoutMs, 0);
    int status = library_.atspi_init();
    if (status != 0 && status != 1) {
        state_ = State::failed;
        return false;
    }
    state_ = State::connected;
    Calls calls(library_);
    calls.run(elementTimeoutMs, [this](GError** error) {
        return library_.atspi_event_listener_register_from_callback(
                   &Link::noteFocus, this, nullptr, "object:state-changed:focused", error) != FALSE;
    });
    calls.run(elementTimeoutMs, [this](GError** error) {
        return library_.atspi_event_listener_register_from_callback(
                   &Link::noteActivation, this, nullptr, "window:activate", error) != FALSE;
    });
    return true;
}

void Link::noteFocus(AtspiEvent* event, void* data) {
    auto* self = static_cast<Link*>(data);
    // Called from inside libatspi: nothing may unwind through it.
    runGuarded([&] {
        if (const char* name = busNameOf(event->source)) {
            self->slowSearches_.erase(name);
            self->searchedBeyond_.erase(name);
            if (event->detail1) {
                self->notedFocus_[name] = Element::retain(event->source);
                self->lastActivity_[name] = ++self->activityClock_;
            } else if (auto it = self->notedFocus_.find(name);
                       it != self->notedFocus_.end() && it->second.get() == event->source) {
                self->notedFocus_.erase(it);
            }
        }
    });
    g_boxed_free(self->library_.atspi_event_get_type(), event);
}

void Link::noteActivation(AtspiEvent* event, void* data) {
    auto* self = static_cast<Link*>(data);
    runGuarded([&] {
        if (const char* name = busNameOf(event->source)) {
            self->lastActivity_[name] = ++self->activityClock_;
        }
    });
    g_boxed_free(self->library_.atspi_event_get_type(), event);
}

// Notes of applications that have left the bus are dropped.
void Link::dropGoneNotes() {
    auto gone = [](const auto& entry) {
        AtspiApplication* app = reinterpret_cast<AtspiObject*>(entry.second.get())->app;
        return !app || !app->bus;
    };
    std::erase_if(notedFocus_, gone);
    std::erase_if(searchedBeyond_, gone);
}

std::optional<std::uint32_t> Link::processOf(GDBusConnection* bus, const std::string& name) {
    if (auto known = processOfName_.find(name); known != processOfName_.end()) {
        return known->second;
    }
    GVariant* answer =
        busCall(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!answer) {
        return std::nullopt;
    }
    std::uint32_t process = 0;
    g_variant_get(answer, "(u)", &process);
    g_variant_unref(answer);
    processOfName_[name] = process;
    return process;
}

Calls::Calls(const AtspiLibrary& library, double limit)
    : library_(&library), deadline_(now() + limit) {}

double Calls::left() const {
    return deadline_ - now();
}

const Ref<AtspiStateSet>* Calls::knownStates(const Element& element) const {
    for (const auto& [known, states] : states_) {
        if (known.get() == element.get()) {
            return &states;
        }
    }
    return nullptr;
}

void Calls::keepStates(const Element& element, Ref<AtspiStateSet> states) {
    states_.emplace_back(element, std::move(states));
}

int Calls::allowed(int timeoutMs) {
    const double left = deadline_ - now();
    if (left <= 0) {
        stuck_ = true;
        return 0;
    }
    return std::min(timeoutMs, static_cast<int>(std::ceil(left * 1000.0)));
}

double Calls::begin(int timeoutMs) {
    library_->atspi_set_timeout(timeoutMs, 0);
    return now();
}

void Calls::end(bool ok, double start, int timeoutMs) {
    if (!ok && now() - start >= 0.9 * timeoutMs / 1000.0) {
        stuck_ = true;
    }
}

std::optional<AtspiRole> roleOf(const Element& element, int timeoutMs, Calls& calls) {
    AtspiRole role = ATSPI_ROLE_INVALID;
    if (!calls.run(timeoutMs, [&](GError** error) {
            role = calls.lib().atspi_accessible_get_role(element.get(), error);
            return true;
        })) {
        return std::nullopt;
    }
    return role;
}

std::optional<bool> hasState(const Element& element, AtspiStateType state, int timeoutMs,
                             Calls& calls) {
    // One question per element and reading: the answer holds every state.
    if (const Ref<AtspiStateSet>* known = calls.knownStates(element)) {
        return calls.lib().atspi_state_set_contains(known->get(), state) != FALSE;
    }
    Ref<AtspiStateSet> states;
    if (!calls.run(timeoutMs, [&](GError**) {
            states = Ref<AtspiStateSet>::adopt(
                calls.lib().atspi_accessible_get_state_set(element.get()));
            // libatspi answers a failed query with the single state DEFUNCT.
            return states &&
                   !calls.lib().atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT);
        })) {
        return std::nullopt;
    }
    const bool holds = calls.lib().atspi_state_set_contains(states.get(), state) != FALSE;
    calls.keepStates(element, std::move(states));
    return holds;
}

std::string roleName(const AtspiLibrary& library, AtspiRole role, bool multiLine) {
    switch (role) {
    case ATSPI_ROLE_PASSWORD_TEXT:
        return "AXSecureTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_EDITBAR:
        return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
        return "AXComboBox";
    case ATSPI_ROLE_DOCUMENT_WEB:
        return "AXWebArea";
    default: {
        gchar* name = library.atspi_role_get_name(role);
        std::string result = name ? name : "";
        g_free(name);
        return result;
    }
    }
}

bool editingHostRole(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_LANDMARK:
        return true;
    default:
        return false;
    }
}

bool blockRole(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_FOOTNOTE:
    case ATSPI_ROLE_COMMENT:
    case ATSPI_ROLE_DESCRIPTION_LIST:
    case ATSPI_ROLE_DESCRIPTION_TERM:
    case ATSPI_ROLE_DESCRIPTION_VALUE:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_SEPARATOR:
        return true;
    default:
        return false;
    }
}

Link::~Link() {
    unwatchApplications();
}

bool Link::outdated() {
    if (state_ != State::connected) {
        return false;
    }
    std::optional<std::string> address = buses_.accessibilityBusAddress();
    return address && *address != address_;
}

void Link::watchApplications(GDBusConnection* bus) {
    unwatchApplications();
    watchedBus_ = Ref<GDBusConnection>::retain(bus);
    // The registry announces each application that joins or leaves its list; the bus
    // announces each connection that closes. Both are told on the main context, between the
    // helper's tasks.
    registryWatch_ = g_dbus_connection_signal_subscribe(
        bus, "org.a11y.atspi.Registry", "org.a11y.atspi.Event.Object", "ChildrenChanged",
        "/org/a11y/atspi/accessible/root", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Link::applicationsChanged, this, nullptr);
    ownerWatch_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Link::nameOwnerChanged, this,
        nullptr);
}

void Link::unwatchApplications() {
    if (watchedBus_) {
        g_dbus_connection_signal_unsubscribe(watchedBus_.get(), registryWatch_);
        g_dbus_connection_signal_unsubscribe(watchedBus_.get(), ownerWatch_);
    }
    watchedBus_.reset();
    registryWatch_ = ownerWatch_ = 0;
    applications_.clear();
    missingSince_.clear();
}

void Link::applicationsChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant*, gpointer self) {
    static_cast<Link*>(self)->applications_.clear();
    static_cast<Link*>(self)->missingSince_.clear();
}

void Link::nameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Link*>(data);
    const gchar* name = nullptr;
    const gchar* owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &owner);
    if (!name) {
        return;
    }
    if (std::strcmp(name, "org.a11y.atspi.Registry") == 0) {
        self->applications_.clear();
        self->missingSince_.clear();
        return;
    }
    if (owner && *owner) {
        return;
    }
    // A connection that closed: whatever was found under its name has gone with it.
    self->processOfName_.erase(name);
    self->toolkits_.erase(name);
    self->searchedBeyond_.erase(name);
    std::erase_if(self->applications_, [name](const auto& entry) {
        const char* held = busNameOf(entry.second.get());
        return held && std::strcmp(held, name) == 0;
    });
}

Element Link::applicationOf(std::int32_t processId, Calls& calls) {
    GDBusConnection* bus = buses_.accessibilityBus();
    if (!bus || processId <= 0) {
        return {};
    }
    if (bus != watchedBus_.get()) {
        watchApplications(bus);
    }
    if (auto known = applications_.find(processId); known != applications_.end()) {
        const Element& app = known->second;
        AtspiApplication* owner = app ? reinterpret_cast<AtspiObject*>(app.get())->app : nullptr;
        if (owner && owner->bus) {
            return app;
        }
        applications_.erase(known);
    }
    // A process found without an application is asked about again after a while: some turn
    // their accessibility on only once asked (Chromium), and the registry does not always tell
    // of their arrival.
    if (auto missing = missingSince_.find(processId); missing != missingSince_.end()) {
        if (now() - missing->second < missingPause) {
            return {};
        }
        missingSince_.erase(missing);
    }
    std::optional<Element> app = findApplication(bus, processId, calls);
    if (!app) {
        return {}; // not told: asked again the next time
    }
    if (!*app) {
        missingSince_[processId] = now();
        return {};
    }
    applications_[processId] = *app;
    return *app;
}

std::optional<Element> Link::findApplication(GDBusConnection* bus, std::int32_t processId,
                                             Calls& calls) {
    auto names = registeredNames(bus);
    if (!names) {
        return std::nullopt;
    }
    std::erase_if(processOfName_, [&](const auto& entry) {
        return std::find(names->begin(), names->end(), entry.first) == names->end();
    });
    bool told = true;
    for (std::size_t i = 0; i < names->size(); ++i) {
        auto process = processOf(bus, (*names)[i]);
        if (!process) {
            told = false;
        }
        if (!process || *process != static_cast<std::uint32_t>(processId)) {
            continue;
        }
        AtspiAccessible* desktop = nullptr;
        calls.run(elementTimeoutMs, [&](GError**) {
            desktop = calls.lib().atspi_get_desktop(0);
            return desktop != nullptr;
        });
        if (!desktop) {
            return std::nullopt;
        }
        Element root = Element::adopt(desktop);
        Element app = childAt(root, static_cast<int>(i), elementTimeoutMs, calls);
        // The registry's list may have changed in between.
        if (app && busNameOf(app.get()) && (*names)[i] == busNameOf(app.get())) {
            return app;
        }
        return std::nullopt;
    }
    // No application of that process, as far as every name answered.
    if (!told) {
        return std::nullopt;
    }
    return Element();
}

namespace {

// Whether the process has started processes that still run; true when that cannot be told.
bool hasChildProcesses(std::int32_t processId) {
    const std::string tasks = "/proc/" + std::to_string(processId) + "/task";
    GDir* dir = g_dir_open(tasks.c_str(), 0, nullptr);
    if (!dir) {
        return true;
    }
    bool found = false;
    bool told = false;
    while (const gchar* task = g_dir_read_name(dir)) {
        gchar* contents = nullptr;
        gsize length = 0;
        const std::string children = tasks + "/" + task + "/children";
        if (g_file_get_contents(children.c_str(), &contents, &length, nullptr)) {
            told = true;
            found = found || std::strspn(contents, " \n") < length;
            g_free(contents);
        }
        if (found) {
            break;
        }
    }
    g_dir_close(dir);
    return found || !told;
}

} // namespace

std::optional<std::uint64_t> processStart(std::int32_t processId) {
    const std::string stat = "/proc/" + std::to_string(processId) + "/stat";
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(stat.c_str(), &contents, &length, nullptr)) {
        return std::nullopt;
    }
    // The name in parentheses may hold anything; the fields after it are counted from its end.
    // The start time is the 22nd field, the 20th after the name.
    std::optional<std::uint64_t> start;
    const std::string_view fields(contents, length);
    if (std::size_t close = fields.rfind(')'); close != std::string_view::npos) {
        std::size_t at = close + 1;
        for (int field = 0; field < 20 && at != std::string_view::npos; ++field) {
            at = fields.find(' ', at + 1);
        }
        if (at != std::string_view::npos) {
            start = g_ascii_strtoull(contents + at + 1, nullptr, 10);
        }
    }
    g_free(contents);
    return start;
}

bool GtkProcesses::withoutChildProcesses(std::int32_t processId) {
    if (processId <= 0) {
        return false;
    }
    // A process has a new start time when its id is given to another.
    const std::optional<std::uint64_t> start = processStart(processId);
    if (!start) {
        return false;
    }
    auto known = gtk_.find(processId);
    if (known == gtk_.end() || known->second.first != *start) {
        const std::string maps = "/proc/" + std::to_string(processId) + "/maps";
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(maps.c_str(), &contents, &length, nullptr)) {
            return false;
        }
        const std::string_view mapped(contents, length);
        const bool gtk = mapped.find("/libgtk-3.so") != std::string_view::npos ||
                         mapped.find("/libgtk-4.so") != std::string_view::npos;
        g_free(contents);
        if (gtk_.size() >= 256) {
            gtk_.clear();
        }
        known = gtk_.insert_or_assign(processId, std::pair{*start, gtk}).first;
    }
    return known->second.second && !hasChildProcesses(processId);
}

Element Link::frontWindow(const Element& application, Calls& calls) {
    const int count = childCount(application, elementTimeoutMs, calls).value_or(-1);
    if (count < 0) {
        return {};
    }
    Element first;
    for (int i = 0; i < count && i < windowLimit && !calls.stuck(); ++i) {
        Element window = childAt(application, i, elementTimeoutMs, calls);
        if (!window) {
            continue;
        }
        if (hasState(window, ATSPI_STATE_ACTIVE, elementTimeoutMs, calls).value_or(false)) {
            return window;
        }
        if (!first) {
            first = window;
        }
    }
    return first;
}

Element Link::focusedElement(const Element& application, const Toolkit& toolkit, Calls& calls) {
    const char* name = busNameOf(application.get());
    if (!name) {
        return {};
    }
    dropGoneNotes();
    // The focus the application announced (or a search found) last, while it holds it. One
    // that is not editable may be a container that kept the state: the window is searched for
    // an editable one, once for each such note where the application cannot search itself.
    Element focused;
    if (auto noted = notedFocus_.find(name); noted != notedFocus_.end()) {
        Element candidate = noted->second;
        if (hasState(candidate, ATSPI_STATE_FOCUSED, elementTimeoutMs, calls).value_or(false)) {
            if (hasState(candidate, ATSPI_STATE_EDITABLE, elementTimeoutMs, calls)
                    .value_or(false)) {
                return candidate;
            }
            focused = candidate;
            if (auto searched = searchedBeyond_.find(name);
                searched != searchedBeyond_.end() && searched->second.get() == candidate.get()) {
                return focused;
            }
        }
    }
    // No announced focus to trust, or one that is not editable: the application searches its
    // front window itself, in one call, for the focused element that is editable, else for
    // the focused one.
    if (auto slow = slowSearches_.find(name);
        slow != slowSearches_.end() && now() - slow->second < slowSearchPause) {
        return focused;
    }
    Element scope = frontWindow(application, calls);
    if (!scope) {
        scope = application;
    }
    const bool searched = !calls.stuck();
    Element found;
    bool editable = false;
    if (std::optional<Element> match = collectFocused(scope, true, calls)) {
        found = std::move(*match);
        editable = static_cast<bool>(found);
        if (!found && !focused) {
            found = collectFocused(scope, false, calls).value_or(Element());
        }
    } else if (searched && calls.stuck()) {
        slowSearches_[name] = now();
    } else if (searched) {
        // The application has no Collection (Qt 5, GTK 4): the helper looks through the
        // window itself, as far as the budget goes.
        bool exhausted = false;
        found = searchFocused(scope, toolkit, calls, exhausted, editable);
        if (!found && exhausted && !focused) {
            slowSearches_[name] = now();
        }
        if (focused && !editable) {
            searchedBeyond_[name] = focused;
        }
    }
    if (!editable && focused) {
        // The announced focus is more to be trusted than the first focused element found.
        return focused;
    }
    if (found) {
        // Kept as if announced: the next reading checks it with one question, and the
        // application's next focus change replaces it.
        notedFocus_[name] = found;
    }
    return found;
}

std::optional<Element> Link::collectFocused(const Element& scope, bool editable, Calls& calls) {
    const auto states = Ref<AtspiStateSet>::adopt(library_.atspi_state_set_new(nullptr));
    library_.atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    if (editable) {
        library_.atspi_state_set_add(states.get(), ATSPI_STATE_EDITABLE);
    }
    const auto rule = Ref<AtspiMatchRule>::adopt(library_.atspi_match_rule_new(
        states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GArray* matches = nullptr;
    bool answered = calls.run(elementTimeoutMs, [&](GError** error) {
        matches = library_.atspi_collection_get_matches(
            reinterpret_cast<AtspiCollection*>(scope.get()), rule.get(),
            ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error);
        return matches != nullptr;
    });
    Element found;
    if (matches) {
        for (guint i = 0; i < matches->len; ++i) {
            Element match = Element::adopt(g_array_index(matches, AtspiAccessible*, i));
            if (!found && answered) {
                found = std::move(match);
            }
        }
        g_array_free(matches, TRUE);
    }
    if (!answered) {
        return std::nullopt;
    }
    return found;
}

Element Link::searchFocused(const Element& scope, const Toolkit& toolkit, Calls& calls,
                            bool& exhausted, bool& editable) {
    const double start = now();
    std::vector<Element> queue{scope};
    Element first;
    int visited = 0;
    for (std::size_t next = 0; next < queue.size(); ++next) {
        if (visited >= focusSearchBudget || now() - start > focusSearchLimit || calls.stuck()) {
            exhausted = true;
            return first;
        }
        ++visited;
        Element element = std::move(queue[next]);
        Ref<AtspiStateSet> states;
        if (!calls.run(childTimeoutMs, [&](GError**) {
                states = Ref<AtspiStateSet>::adopt(
                    library_.atspi_accessible_get_state_set(element.get()));
                return states &&
                       !library_.atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT);
            })) {
            continue;
        }
        auto holds = [&](AtspiStateType state) {
            return library_.atspi_state_set_contains(states.get(), state) != FALSE;
        };
        if (holds(ATSPI_STATE_FOCUSED)) {
            if (holds(ATSPI_STATE_EDITABLE)) {
                editable = true;
                return element;
            }
            if (!first) {
                first = element;
            }
        }
        // What is not on screen holds no focus; a container that manages its descendants (a
        // long list or table) announces its focused item rather than showing every item.
        const bool shown = holds(ATSPI_STATE_SHOWING) ||
                           (toolkit.showingOnlyOnWindows && holds(ATSPI_STATE_VISIBLE));
        const bool descend = shown && !holds(ATSPI_STATE_MANAGES_DESCENDANTS);
        if (!descend && next > 0) {
            continue;
        }
        const int count = childCount(element, childTimeoutMs, calls).value_or(-1);
        if (count < 0) {
            continue;
        }
        int room = focusSearchBudget - static_cast<int>(queue.size());
        for (int i = 0; i < count && i < room && !calls.stuck(); ++i) {
            if (Element child = childAt(element, i, childTimeoutMs, calls)) {
                queue.push_back(std::move(child));
            }
        }
    }
    return first;
}

double Link::askToShowText(const Element& application, Calls& calls) {
    const char* name = busNameOf(application.get());
    if (!name) {
        return 0;
    }
    auto [asked, first] = askedToShowText_.try_emplace(name, now());
    if (!first) {
        return now() - asked->second;
    }
    calls.run(elementTimeoutMs, [&](GError** error) {
        GHashTable* attributes = library_.atspi_accessible_get_attributes(application.get(), error);
        if (attributes) {
            g_hash_table_unref(attributes);
        }
        return attributes != nullptr;
    });
    return 0;
}

void Link::searchAgain(const Element& application) {
    if (const char* name = busNameOf(application.get())) {
        slowSearches_.erase(name);
    }
}

Toolkit toolkitNamed(std::string_view name, std::string_view version,
                     std::string_view application) {
    Toolkit toolkit;
    // LibreOffice shows itself through GTK's name; its text is a UTF-16 string inside, and so
    // are the positions it shows, as Qt's.
    const bool libreOffice = application == "soffice" || application.starts_with("LibreOffice");
    if (name == "Gecko") {
        toolkit.counting = TextCounting::utf16WithFillers;
    } else if (name == "Qt" || libreOffice) {
        toolkit.counting = TextCounting::utf16;
    } else if (name == "Chromium") {
        toolkit.chromium = true;
    } else if (g_ascii_strcasecmp(std::string(name).c_str(), "GTK") == 0) {
        toolkit.showingOnlyOnWindows = version.starts_with("4.");
    }
    return toolkit;
}

Toolkit Link::toolkitOf(const Element& application, Calls& calls) {
    const char* busName = busNameOf(application.get());
    if (busName) {
        if (auto known = toolkits_.find(busName); known != toolkits_.end()) {
            return known->second;
        }
    }
    gchar* name = nullptr;
    const bool named = calls.run(elementTimeoutMs, [&](GError** error) {
        name = library_.atspi_accessible_get_toolkit_name(application.get(), error);
        return name != nullptr;
    });
    gchar* version = nullptr;
    const bool versioned = named && calls.run(elementTimeoutMs, [&](GError** error) {
        version = library_.atspi_accessible_get_toolkit_version(application.get(), error);
        return version != nullptr;
    });
    gchar* applicationName = nullptr;
    const bool known = versioned && calls.run(elementTimeoutMs, [&](GError** error) {
        applicationName = library_.atspi_accessible_get_name(application.get(), error);
        return applicationName != nullptr;
    });
    Toolkit toolkit;
    if (named) {
        toolkit = toolkitNamed(name, versioned ? version : "", known ? applicationName : "");
    }
    // LibreOffice names its application only once its first window is up, and its name tells
    // how it counts: an application without a name yet is asked again at the next reading.
    const bool settled = known && *applicationName != '\0';
    g_free(name);
    g_free(version);
    g_free(applicationName);
    if (busName && settled) {
        toolkits_[busName] = toolkit;
    }
    return toolkit;
}

std::optional<std::string> Link::nameOf(const Element& element, Calls& calls) {
    gchar* name = nullptr;
    bool answered = calls.run(elementTimeoutMs, [&](GError** error) {
        name = library_.atspi_accessible_get_name(element.get(), error);
        return name != nullptr;
    });
    std::optional<std::string> result;
    if (answered && name && *name) {
        result = name;
    }
    g_free(name);
    return result;
}

std::optional<ActiveApplication> Link::activeApplication(Calls& calls) {
    GDBusConnection* bus = buses_.accessibilityBus();
    if (!bus) {
        return std::nullopt;
    }
    auto names = registeredNames(bus);
    if (!names) {
        return std::nullopt;
    }
    AtspiAccessible* desktop = nullptr;
    calls.run(elementTimeoutMs, [&](GError**) {
        desktop = library_.atspi_get_desktop(0);
        return desktop != nullptr;
    });
    if (!desktop) {
        return std::nullopt;
    }
    Element root = Element::adopt(desktop);
    // The applications that spoke last are the likeliest to be in front, and they win where
    // several show an active frame (a toolkit that leaves a frame marked active).
    std::vector<std::size_t> order(names->size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        auto activity = [&](std::size_t i) {
            auto it = lastActivity_.find((*names)[i]);
            return it == lastActivity_.end() ? std::uint64_t{0} : it->second;
        };
        return activity(a) > activity(b);
    });
    for (std::size_t i : order) {
        if (calls.stuck() || calls.left() <= 0) {
            break;
        }
        // Each application gets calls of its own, within the search's time: one that is
        // stuck does not stop the search.
        Calls own(library_, calls.left());
        Element application = childAt(root, static_cast<int>(i), elementTimeoutMs, own);
        const char* busName = busNameOf(application.get());
        if (!application || !busName || (*names)[i] != busName) {
            continue;
        }
        const int count = childCount(application, elementTimeoutMs, own).value_or(-1);
        if (count < 0) {
            continue;
        }
        for (int w = 0; w < count && w < windowLimit && !own.stuck(); ++w) {
            Element frame = childAt(application, w, elementTimeoutMs, own);
            if (!frame ||
                !hasState(frame, ATSPI_STATE_ACTIVE, elementTimeoutMs, own).value_or(false)) {
                continue;
            }
            auto process = processOf(bus, (*names)[i]);
            if (!process || *process == 0 || *process > 0x7fffffff) {
                break;
            }
            return ActiveApplication{application, frame, static_cast<std::int32_t>(*process)};
        }
    }
    return std::nullopt;
}

} // namespace pluvo::helper::atspi
