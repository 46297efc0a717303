// The keyboards of the machine read straight from their evdev nodes: every keyboard under a
// device directory (/dev/input) that this user may read, found at start and followed as
// keyboards come and go (inotify on the directory). Devices are never grabbed, so other
// readers keep seeing every key, and the helper's own virtual keyboard is skipped. Any node
// that answers the evdev requests counts, character device or not. The kernel repeats keys by
// itself. Key names come from a keymap the owner hands in (the seat's, when it is known).
// While stopped, no device is open. Main thread only.
#pragma once

#include "SeatKeys.hpp"
#include "loop/Handles.hpp"
#include "pluvo/core/desktop/KeySource.hpp"
#include "xkb/Keymap.hpp"

#include <filesystem>
#include <functional>
#include <glib.h>
#include <map>
#include <memory>
#include <string>

struct libevdev;

namespace pluvo::helper::evdev {

inline constexpr const char* defaultDirectory = "/dev/input";

// Whether a device with these keys is a keyboard: letters, modifiers, Escape or Fn.
bool looksLikeKeyboard(const std::function<bool(unsigned code)>& hasKey);

class EvdevKeySource final : public core::KeySource {
public:
    // The keymap that names the keys; it may change between calls, and may give none.
    using KeymapSource = std::function<const xkb::Keymap*()>;

    EvdevKeySource(std::filesystem::path directory, KeymapSource keymap, GMainContext* context);
    ~EvdevKeySource() override;
    EvdevKeySource(const EvdevKeySource&) = delete;
    EvdevKeySource& operator=(const EvdevKeySource&) = delete;

    // Whether some keyboard can be read now; while stopped, whether some input node can be
    // read (no device is opened then).
    bool available() override;
    // Opens every readable keyboard and follows the directory; false when none can be read
    // (the directory is still followed, see `watch`).
    bool start(Sink sink) override;
    void stop() override;
    // The keys the keyboards hold now, asked from each device; a release the reader lost is
    // delivered to the sink first.
    std::vector<std::uint32_t> keysHeld() override;
    std::optional<core::KeyDescription> describe(std::uint32_t keycode) override;

    // Follows the directory without opening devices, and calls `changed` after a keyboard
    // appeared, went away or lost its last reader; an empty function stops following it
    // (unless started).
    void watch(std::function<void()> changed);

    // The number of keyboards open now.
    std::size_t openKeyboards() const { return devices_.size(); }

private:
    struct Device;

    void follow(bool on);
    void scan();
    void add(const std::string& name);
    void remove(const std::string& name);
    void read(Device& device);
    bool alive(const std::string& name, int id) const;
    void deliver(const std::optional<core::RawKey>& key);
    void directoryChanged();
    void directoryEvents();
    void deviceEvents(Device& device, const std::string& name, int id, GIOCondition condition);

    std::filesystem::path directory_;
    KeymapSource keymap_;
    GMainContext* context_;
    bool started_ = false;
    Sink sink_;
    std::function<void()> changed_;
    UniqueFd inotify_;
    SourceHandle inotifySource_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    int nextId_ = 1;
    SeatKeys seat_;
};

} // namespace pluvo::helper::evdev
