#include "UinputChord.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

namespace pluvo::helper::evdev {

namespace {

class UinputKeyboard final : public KeyDevice {
public:
    explicit UinputKeyboard(libevdev_uinput* device) : device_(device) {}
    ~UinputKeyboard() override { libevdev_uinput_destroy(device_); }
    int fd() const override { return libevdev_uinput_get_fd(device_); }

private:
    libevdev_uinput* device_;
};

input_event record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

bool writeAll(int fd, const std::vector<input_event>& events) {
    const auto* bytes = reinterpret_cast<const char*>(events.data());
    std::size_t left = events.size() * sizeof(input_event);
    while (left > 0) {
        ssize_t written = write(fd, bytes, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::unique_ptr<KeyDevice> makeUinputKeyboard() {
    libevdev* description = libevdev_new();
    if (!description) {
        return nullptr;
    }
    libevdev_set_name(description, std::string(ownKeyboardName).c_str());
    libevdev_enable_event_type(description, EV_KEY);
    for (unsigned key = KEY_ESC; key <= KEY_MICMUTE; ++key) {
        libevdev_enable_event_code(description, EV_KEY, key, nullptr);
    }
    libevdev_uinput* device = nullptr;
    int made =
        libevdev_uinput_create_from_device(description, LIBEVDEV_UINPUT_OPEN_MANAGED, &device);
    libevdev_free(description);
    if (made != 0 || !device) {
        return nullptr;
    }
    return std::make_unique<UinputKeyboard>(device);
}

bool uinputWritable() {
    return access("/dev/uinput", W_OK) == 0;
}

std::vector<InputBatch> inputEvents(const std::vector<xkb::ChordStep>& steps) {
    std::vector<InputBatch> batches(1);
    for (const xkb::ChordKey& key : xkb::chordKeys(steps)) {
        batches.back().events.push_back(
            record(EV_KEY, static_cast<std::uint16_t>(key.key), key.pressed ? 1 : 0));
        batches.back().events.push_back(record(EV_SYN, SYN_REPORT, 0));
        if (key.pauseAfter > 0) {
            batches.back().pauseAfter = key.pauseAfter;
            batches.emplace_back();
        }
    }
    if (batches.back().events.empty()) {
        batches.pop_back();
    }
    return batches;
}

void UinputChord::pause(double seconds) {
    if (wait_) {
        wait_(seconds);
    } else {
        usleep(static_cast<useconds_t>(std::lround(seconds * 1e6)));
    }
}

bool UinputChord::canPost() {
    const xkb::Keymap* keymap = keymap_ ? keymap_() : nullptr;
    return keymap && *keymap && !failed_;
}

bool UinputChord::post(core::ChordKeys keys) {
    const xkb::Keymap* keymap = keymap_ ? keymap_() : nullptr;
    if (!keymap || !*keymap) {
        return false;
    }
    std::optional<std::vector<xkb::ChordStep>> steps =
        xkb::chordSteps(*keymap, group_ ? group_() : 0, keys);
    if (!steps) {
        return false;
    }
    if (!device_) {
        device_ = makeDevice_ ? makeDevice_() : nullptr;
        if (!device_) {
            failed_ = true;
            return false;
        }
        // The compositor notices a new input device a moment after it appears.
        pause(settle_);
    }
    for (const InputBatch& batch : inputEvents(*steps)) {
        if (!writeAll(device_->fd(), batch.events)) {
            return false;
        }
        if (batch.pauseAfter > 0) {
            pause(batch.pauseAfter);
        }
    }
    return true;
}

} // namespace pluvo::helper::evdev
