// The helper's use of libatspi: the connection to the accessibility bus, bounded calls into
// applications, and the look-ups that the field and front-application readings share (the
// application of a process, its window in front, its focused element, its text counting).
//
// libatspi ends the process when it is used without a bus, so nothing here calls it before
// `atspiConnected` has found the bus and connected. Main thread only.
#pragma once

#include <atspi/atspi.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pluvo::helper::x11 {
class XConnection;
}

namespace pluvo::helper::a11y {

// The longest wait for one answer of an application: about its root, windows and focused
// element, and about the elements below a window.
inline constexpr int elementTimeoutMs = 100;
inline constexpr int childTimeoutMs = 50;

// A counted reference to an object of libatspi. Copies share the object; the last one to go
// releases it.
template <class T> class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns.
    static Ref adopt(T* object) {
        Ref r;
        r.object_ = object;
        return r;
    }
    // Adds a reference of its own.
    static Ref retain(T* object) {
        return adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }
    Ref(const Ref& other)
        : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) {
            g_object_unref(object_);
        }
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

using Element = Ref<AtspiAccessible>;

// Connects libatspi to the desktop's accessibility bus on first use, once that bus answers,
// without ever starting a bus. False while there is none, and for good if libatspi could not
// connect.
bool atspiConnected(x11::XConnection* x);

// The calls of one reading. Each call runs with the time-out of the element it is made on.
// Once a call has failed after waiting out its time-out, the application is taken to be stuck
// and the rest of the reading makes no further call, so that a stuck application costs one
// time-out per reading rather than one per query.
class Calls {
public:
    // Runs `call(GError**)`, which answers whether it succeeded, with `timeoutMs` in force.
    // False without running it once the application is taken to be stuck.
    template <class F> bool run(int timeoutMs, F&& call) {
        if (stuck_) {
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

private:
    double begin(int timeoutMs);
    void end(bool ok, double start, int timeoutMs);
    bool stuck_ = false;
};

// The element's role, or none when it does not answer.
std::optional<AtspiRole> roleOf(const Element& element, int timeoutMs, Calls& calls);

// Whether the element holds `state`; none when it does not answer.
std::optional<bool> hasState(const Element& element, AtspiStateType state, int timeoutMs,
                             Calls& calls);

// The role in the vocabulary of the reading rules ("AXTextField", "AXWebArea", ...); other
// roles keep their AT-SPI name. `multiLine` tells a text area from a text field.
std::string roleName(AtspiRole role, bool multiLine);

// The accessibility root of the application whose process is `processId`, or null.
Element applicationOf(std::int32_t processId, x11::XConnection* x, Calls& calls);

// The application's window in front (state ACTIVE), else its first window, or null.
Element frontWindow(const Element& application, Calls& calls);

// The application's focused element, or null.
Element focusedElement(const Element& application, Calls& calls);

// How an application's toolkit counts text positions.
enum class TextCounting {
    codePoints,       // GTK, Chromium, Qt and what AT-SPI prescribes
    utf16WithFillers, // Gecko: UTF-16 code units; each character beyond U+FFFF comes with a
                      // U+FEFF filler for its second unit
};
TextCounting textCounting(const Element& application, Calls& calls);

} // namespace pluvo::helper::a11y
