// The paste keystroke through a uinput keyboard of the helper's own, where the compositor has
// no virtual keyboard protocol but /dev/uinput is writable. The device is made at the first
// paste and kept for the run; its keys are those that type the chord in the seat's layout,
// and the compositor reads them through its own keymap, as it reads a physical keyboard.
//
// The device sits behind a seam (`KeyDevice`): the real one is libevdev's uinput device; what
// is written to it is a stream of input_event records that any file descriptor can take.
#pragma once

#include "OwnKeyboard.hpp"
#include "pluvo/core/desktop/PasteChord.hpp"
#include "xkb/ChordSteps.hpp"
#include "xkb/Keymap.hpp"

#include <functional>
#include <linux/input.h>
#include <memory>
#include <vector>

namespace pluvo::helper::evdev {

// Where a keyboard's input_event records go.
class KeyDevice {
public:
    virtual ~KeyDevice() = default;
    virtual int fd() const = 0;
};

// A uinput keyboard with every key of the standard range; none when /dev/uinput cannot be
// opened or the device cannot be made.
std::unique_ptr<KeyDevice> makeUinputKeyboard();

// Whether the process may write /dev/uinput.
bool uinputWritable();

// Records written at once, and the seconds to wait after them.
struct InputBatch {
    std::vector<input_event> events;
    double pauseAfter = 0;
};

// The records of the chord's key steps: each key followed by a report (EV_SYN); modifier
// states are the compositor's to work out and are not written. A step with a pause after it
// ends a batch.
std::vector<InputBatch> inputEvents(const std::vector<xkb::ChordStep>& steps);

// Seconds a new device is given to be noticed by the compositor.
inline constexpr double newDeviceSettle = 0.25;

class UinputChord final : public core::PasteChord {
public:
    using KeymapSource = std::function<const xkb::Keymap*()>;
    using GroupSource = std::function<std::uint32_t()>;
    using MakeDevice = std::function<std::unique_ptr<KeyDevice>()>;
    // Lets the seconds given pass (the helper's connection to the compositor is read meanwhile).
    using Wait = std::function<void(double)>;

    // `keymap` and `group` give the seat's keymap and layout at the time of each paste;
    // `settle` is how long a new device is given to be noticed by the compositor (seconds);
    // `wait` lets time pass (sleeping when none is given).
    UinputChord(KeymapSource keymap, GroupSource group, MakeDevice makeDevice,
                double settle = newDeviceSettle, Wait wait = {})
        : keymap_(std::move(keymap)), group_(std::move(group)), makeDevice_(std::move(makeDevice)),
          settle_(settle), wait_(std::move(wait)) {}

    // A keymap to find the keys on, and a device (made, or to be made at the first paste).
    bool canPost() override;

    // The chord's records on the device, with the steps' pauses.
    bool post(core::ChordKeys keys) override;

private:
    void pause(double seconds);

    KeymapSource keymap_;
    GroupSource group_;
    MakeDevice makeDevice_;
    double settle_;
    Wait wait_;
    std::unique_ptr<KeyDevice> device_;
    bool failed_ = false;
};

} // namespace pluvo::helper::evdev
