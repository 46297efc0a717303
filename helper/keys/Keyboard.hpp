// The session's keyboard as the global monitors see it, over whichever key source serves the
// session: monitors are installed with an event mask and get the flags-changed and key-down
// events of HeldKeys. The source runs only while a monitor is installed. Main thread only.
#pragma once

#include "HeldKeys.hpp"
#include "pluvo/core/desktop/KeySource.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace pluvo::helper::keys {

class Keyboard {
public:
    using Token = unsigned;
    using Handler = std::function<void(const KeyboardEvent&)>;

    // The source must outlive the keyboard.
    explicit Keyboard(core::KeySource& source) : source_(source) {}
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // Installs a monitor for the events in `mask` (flagsChangedMask, keyDownMask); none when
    // the source cannot serve.
    std::optional<Token> addMonitor(std::uint64_t mask, Handler handler);
    // The monitor delivers no further events.
    void removeMonitor(Token token);

    // The modifiers of the keys held right now, read from the devices.
    core::Modifiers modifiersHeld();

    // What a key of the source is: its Mac code and its role.
    HeldKeys::Key describe(std::uint32_t keycode);

private:
    bool start();
    void stop();
    void onKey(const core::RawKey& key);
    void deliver(const KeyboardEvent& event);

    core::KeySource& source_;
    bool started_ = false;
    HeldKeys held_;
    std::vector<std::pair<Token, std::pair<std::uint64_t, Handler>>> monitors_;
    Token nextToken_ = 1;
};

} // namespace pluvo::helper::keys
