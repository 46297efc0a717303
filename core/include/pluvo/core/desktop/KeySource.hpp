// The keyboards of the session, as one desktop mechanism reports them: every press, release
// and repeat of a physical key, whichever window has the focus.
#pragma once

#include "pluvo/core/Messages.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pluvo::core {

// One change of a physical key. Key codes are XKB key codes (a Linux input code plus 8), wide
// enough for every key the kernel knows (KEY_FN is 464, XKB code 472).
struct RawKey {
    enum class Action { press, release, repeat };

    std::uint32_t keycode = 0;
    Action action = Action::press;

    bool operator==(const RawKey&) const = default;
};

// What a key is on the active keymap: its XKB name (without angle brackets) and the first
// keysym of its active layout (0 when it has none).
struct KeyDescription {
    std::string name;
    std::uint32_t keysym = 0;

    bool operator==(const KeyDescription&) const = default;
};

class KeySource {
public:
    using Sink = std::function<void(const RawKey&)>;

    virtual ~KeySource() = default;

    // Whether this source can deliver the keys of the whole session now: a key the user
    // presses would be heard.
    virtual bool available() = 0;

    // Whether this source can be started now, though it may hear nothing yet: a desktop's
    // shortcut service is there before the shortcut is bound, and is heard only once it is.
    // Most sources hear the keys as soon as they can be started.
    virtual bool offered() { return available(); }

    // Delivers every key change to `sink`, in order, on the main thread, until `stop`. The
    // helper's own keys (the paste chord) never come out. A source whose keyboard cannot
    // repeat keys by itself makes the repeats at the keyboard's rate. False when it cannot
    // serve now; starting a started source replaces its sink.
    virtual bool start(Sink sink) = 0;
    virtual void stop() = 0;

    // The key codes held down now, read from the devices; empty when they cannot be read.
    virtual std::vector<std::uint32_t> keysHeld() = 0;

    // The key on the active keymap; none when the key or the keymap is unknown.
    virtual std::optional<KeyDescription> describe(std::uint32_t keycode) = 0;

    // What the listener wants to hear about: its shortcut and whether it watches Escape. A
    // source that sees every key ignores this; one that can only be asked for named shortcuts
    // (a desktop's shortcut service) binds the shortcut here.
    virtual void want(std::optional<Shortcut> /*shortcut*/, bool /*escape*/) {}

    // Asks the user again to let the source serve (a desktop's dialog that binds the
    // shortcut); most sources have nothing to ask.
    virtual void askToServe() {}
};

} // namespace pluvo::core
