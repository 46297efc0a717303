/*
 * Carries the helper's libatspi use: a one-time connection, time-bounded calls and the look-ups
 * built on them. applicationOf matches the registry's bus names against a process id through
 * D-Bus, caching the id of each name, then takes the desktop child at the same index.
 * focusedElement first tries the focus that applications announced to noteFocus and, failing that,
 * asks the application to search its front window. The connection state, the focus notes, the
 * slow-search marks and the process cache are file-wide. None of these functions may touch
 * libatspi until atspiConnected has returned true.
 */
#include "Atspi.hpp"

#include "../Process.hpp"
#include "AccessibilityBus.hpp"
#include "AtspiLibrary.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pluvo::helper::a11y {

namespace {

enum class Link { none, connected, failed };

// libatspi's connection is process-wide: once made (or failed) it stays so.
Link link = Link::none;

// The element that last gained the keyboard focus in each application (by its bus name), as
// the applications announce it. A note is only a hint: it is checked before use.
std::unordered_map<std::string, Element> notedFocus;

// Applications (by bus name) whose search for their focused element ran out of time. The
// search goes on in the application after the helper stops waiting, so it is not asked for
// again until the application announces a focus change.
std::unordered_set<std::string> slowSearches;

// Process ids of the applications' bus names; a name is never reused while the bus runs.
std::unordered_map<std::string, std::uint32_t> processOfName;

const char* busNameOf(AtspiAccessible* element) {
    // The application pointer is read from libatspi's object struct; an element without an
    // application has no bus name.
    AtspiApplication* app = element ? reinterpret_cast<AtspiObject*>(element)->app : nullptr;
    return app ? app->bus_name : nullptr;
}

// Listener for `object:state-changed:focused`, where a nonzero detail1 means the element gained
// focus. Any focus event from an application lifts its slow mark. A loss erases the note only when
// it is the noted element, so a late loss of A cannot undo a newer gain by B.
void noteFocus(AtspiEvent* event, void*) {
    if (const char* name = busNameOf(event->source)) {
        slowSearches.erase(name);
        if (event->detail1) {
            notedFocus[name] = Element::retain(event->source);
        } else if (auto it = notedFocus.find(name);
                   it != notedFocus.end() && it->second.get() == event->source) {
            notedFocus.erase(it);
        }
    }
    // The listener owns the event and frees it with its boxed type.
    g_boxed_free(atspi().atspi_event_get_type(), event);
}

// Notes of applications that have left the bus are dropped.
void dropGoneNotes() {
    std::erase_if(notedFocus, [](const auto& entry) {
        // An application whose bus is gone, or which has no application, counts as having left.
        AtspiApplication* app = reinterpret_cast<AtspiObject*>(entry.second.get())->app;
        return !app || !app->bus;
    });
}

GVariant* busCall(GDBusConnection* bus, const char* destination, const char* path,
                  const char* interface, const char* method, GVariant* arguments,
                  const char* replyType) {
    // NO_AUTO_START never launches a service for the call, the wait is bounded by
    // elementTimeoutMs, and any error is dropped, giving null.
    return g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       elementTimeoutMs, nullptr, nullptr);
}

// The bus names of the applications registered with the accessibility registry, in the
// registry's order.
std::optional<std::vector<std::string>> registeredNames(GDBusConnection* bus) {
    // The registry is asked over plain D-Bus. Its reply lists (bus name, object path) pairs in the
    // same order as the desktop's children.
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
    // `&s` borrows from the answer, so each name is copied before the answer is released.
    while (g_variant_iter_next(children, "(&s&o)", &name, &path)) {
        names.emplace_back(name);
    }
    g_variant_iter_free(children);
    g_variant_unref(answer);
    return names;
}

// Only answered look-ups are cached, so a failed one is asked again next time.
std::optional<std::uint32_t> processOf(GDBusConnection* bus, const std::string& name) {
    if (auto known = processOfName.find(name); known != processOfName.end()) {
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
    processOfName[name] = process;
    return process;
}

Element childAt(const Element& parent, int index, int timeoutMs, Calls& calls) {
    AtspiAccessible* child = nullptr;
    bool answered = calls.run(timeoutMs, [&](GError** error) {
        child = atspi().atspi_accessible_get_child_at_index(parent.get(), index, error);
        return child != nullptr;
    });
    // The child is adopted before the check, so a reference returned alongside an error is still
    // released.
    Element result = Element::adopt(child);
    return answered ? result : Element();
}

// Toplevel windows looked at to find the active one.
constexpr int windowLimit = 100;

} // namespace

bool atspiConnected(x11::XConnection* x) {
    // Only a load or initialisation failure is permanent. Without an address or a registry the
    // link stays none, and the next call tries again.
    if (link != Link::none) {
        return link == Link::connected;
    }
    auto address = accessibilityBusAddress(x);
    if (!address || !accessibilityAvailable(x)) {
        return false;
    }
    // libatspi takes the bus from here; without it, it would ask the X server over a
    // connection of its own or the session bus, which it may start.
    g_setenv("AT_SPI_BUS_ADDRESS", address->c_str(), TRUE);
    if (!loadAtspi()) {
        link = Link::failed;
        return false;
    }
    // The timeout is set before atspi_init, so initialisation waits no longer than an element
    // call.
    atspi().atspi_set_timeout(elementTimeoutMs, 0);
    int status = atspi().atspi_init();
    // Both 0 and 1 count as connected.
    if (status != 0 && status != 1) {
        link = Link::failed;
        return false;
    }
    link = Link::connected;
    Calls calls;
    // A failed registration does not undo the connection; focusedElement then depends on its
    // search alone.
    calls.run(elementTimeoutMs, [](GError** error) {
        return atspi().atspi_event_listener_register_from_callback(
                   noteFocus, nullptr, nullptr, "object:state-changed:focused", error) != FALSE;
    });
    return true;
}

double Calls::begin(int timeoutMs) {
    // libatspi's timeout is process-wide, so each call sets its own just before running.
    atspi().atspi_set_timeout(timeoutMs, 0);
    return now();
}

void Calls::end(bool ok, double start, int timeoutMs) {
    // A failure counts as stuck only if it used up at least 90% of the time-out. With 100 ms,
    // failing after 95 ms marks stuck; failing after 5 ms does not.
    if (!ok && now() - start >= 0.9 * timeoutMs / 1000.0) {
        stuck_ = true;
    }
}

std::optional<AtspiRole> roleOf(const Element& element, int timeoutMs, Calls& calls) {
    AtspiRole role = ATSPI_ROLE_INVALID;
    if (!calls.run(timeoutMs, [&](GError** error) {
            // The lambda always reports success, so only a GError marks this call as failed.
            role = atspi().atspi_accessible_get_role(element.get(), error);
            return true;
        })) {
        return std::nullopt;
    }
    return role;
}

std::optional<bool> hasState(const Element& element, AtspiStateType state, int timeoutMs,
                             Calls& calls) {
    bool holds = false;
    if (!calls.run(timeoutMs, [&](GError**) {
            // This query takes no GError, so a missing set or DEFUNCT is the only sign of failure.
            AtspiStateSet* states = atspi().atspi_accessible_get_state_set(element.get());
            if (!states) {
                return false;
            }
            // libatspi answers a failed query with the single state DEFUNCT.
            bool answered = !atspi().atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
            holds = atspi().atspi_state_set_contains(states, state);
            g_object_unref(states);
            return answered;
        })) {
        return std::nullopt;
    }
    return holds;
}

std::string roleName(AtspiRole role, bool multiLine) {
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
    // Any other role keeps libatspi's own name, freed after copying; without a name the result is
    // empty.
    default: {
        gchar* name = atspi().atspi_role_get_name(role);
        std::string result = name ? name : "";
        g_free(name);
        return result;
    }
    }
}

Element applicationOf(std::int32_t processId, x11::XConnection* x, Calls& calls) {
    GDBusConnection* bus = accessibilityBus(x);
    // A process id of zero or below is never searched for.
    if (!bus || processId <= 0) {
        return {};
    }
    auto names = registeredNames(bus);
    if (!names) {
        return {};
    }
    // Cached ids of names no longer registered are dropped, so the cache holds only live names.
    std::erase_if(processOfName, [&](const auto& entry) {
        return std::find(names->begin(), names->end(), entry.first) == names->end();
    });
    // The index i in the registry's list is the index of the same application among the desktop's
    // children.
    for (std::size_t i = 0; i < names->size(); ++i) {
        auto process = processOf(bus, (*names)[i]);
        if (!process || *process != static_cast<std::uint32_t>(processId)) {
            continue;
        }
        AtspiAccessible* desktop = nullptr;
        calls.run(elementTimeoutMs, [&](GError**) {
            desktop = atspi().atspi_get_desktop(0);
            return desktop != nullptr;
        });
        if (!desktop) {
            return {};
        }
        Element root = Element::adopt(desktop);
        Element app = childAt(root, static_cast<int>(i), elementTimeoutMs, calls);
        // The registry's list may have changed in between.
        if (app && busNameOf(app.get()) && (*names)[i] == busNameOf(app.get())) {
            return app;
        }
        return {};
    }
    return {};
}

// A negative child count counts as a failure. The scan stops at windowLimit or once the reading is
// stuck; a window whose state does not answer counts as inactive, and the first window reached is
// the fallback.
Element frontWindow(const Element& application, Calls& calls) {
    int count = 0;
    if (!application || !calls.run(elementTimeoutMs, [&](GError** error) {
            count = atspi().atspi_accessible_get_child_count(application.get(), error);
            return count >= 0;
        })) {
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

Element focusedElement(const Element& application, Calls& calls) {
    const char* name = busNameOf(application.get());
    if (!name) {
        return {};
    }
    // Notes of departed applications go first, so none is checked against a dead connection.
    dropGoneNotes();
    if (auto noted = notedFocus.find(name); noted != notedFocus.end()) {
        Element candidate = noted->second;
        // A stale or unanswered note falls through to the search.
        if (hasState(candidate, ATSPI_STATE_FOCUSED, elementTimeoutMs, calls).value_or(false)) {
            return candidate;
        }
    }
    // No announced focus to trust: the application searches its front window itself, in one
    // call, for the element that holds the focus.
    if (slowSearches.contains(name)) {
        return {};
    }
    // Without a window, the whole application is searched.
    Element scope = frontWindow(application, calls);
    if (!scope) {
        scope = application;
    }
    // The rule matches elements that hold all of {FOCUSED}; the role, attribute and interface
    // criteria are left empty.
    AtspiStateSet* focused = atspi().atspi_state_set_new(nullptr);
    atspi().atspi_state_set_add(focused, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi().atspi_match_rule_new(
        focused, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    g_object_unref(focused);
    GArray* matches = nullptr;
    // Only a search that actually ran and then timed out marks the application slow; a search
    // skipped because the reading was already stuck marks nothing.
    bool searched = !calls.stuck();
    bool answered = calls.run(elementTimeoutMs, [&](GError** error) {
        matches = atspi().atspi_collection_get_matches(
            reinterpret_cast<AtspiCollection*>(scope.get()), rule,
            ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error);
        return matches != nullptr;
    });
    g_object_unref(rule);
    if (searched && !answered && calls.stuck()) {
        slowSearches.insert(name);
    }
    Element found;
    // Returned matches are released even when the call reported an error. Only an answered call
    // keeps its first match.
    if (matches) {
        for (guint i = 0; i < matches->len; ++i) {
            auto* match = g_array_index(matches, AtspiAccessible*, i);
            if (!found && answered) {
                found = Element::retain(match);
            }
            g_object_unref(match);
        }
        g_array_free(matches, TRUE);
    }
    return found;
}

TextCounting textCounting(const Element& application, Calls& calls) {
    gchar* toolkit = nullptr;
    // A toolkit that does not answer counts as counting code points.
    bool answered = calls.run(elementTimeoutMs, [&](GError** error) {
        toolkit = atspi().atspi_accessible_get_toolkit_name(application.get(), error);
        return toolkit != nullptr;
    });
    bool gecko = answered && std::strcmp(toolkit, "Gecko") == 0;
    g_free(toolkit);
    return gecko ? TextCounting::utf16WithFillers : TextCounting::codePoints;
}

} // namespace pluvo::helper::a11y
