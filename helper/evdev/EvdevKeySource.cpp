#include "EvdevKeySource.hpp"

#include "OwnKeyboard.hpp"
#include "loop/MainQueue.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <glib-unix.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pluvo::helper::evdev {

namespace {

// The kernel names evdev nodes event0, event1, ...; other names (mice, joysticks, a node that
// is still being put in place) are not read.
bool isEventNode(std::string_view name) {
    if (!name.starts_with("event") || name.size() == 5) {
        return false;
    }
    return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The keys a device holds now, asked from the kernel (not from what the reader saw).
std::optional<std::set<std::uint16_t>> keysOf(int fd) {
    std::array<unsigned char, KEY_MAX / 8 + 1> bits{};
    if (ioctl(fd, EVIOCGKEY(bits.size()), bits.data()) < 0) {
        return std::nullopt;
    }
    std::set<std::uint16_t> held;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        if (bits[code / 8] & (1u << (code % 8))) {
            held.insert(static_cast<std::uint16_t>(code));
        }
    }
    return held;
}

struct FreeDevice {
    void operator()(libevdev* dev) const { libevdev_free(dev); }
};
using DevicePtr = std::unique_ptr<libevdev, FreeDevice>;

struct OpenKeyboard {
    UniqueFd fd;
    DevicePtr dev;
};

// The node at `path` opened as a keyboard the helper may read, or none.
std::optional<OpenKeyboard> openKeyboard(const std::filesystem::path& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    libevdev* made = nullptr;
    if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode) ||
        libevdev_new_from_fd(fd.get(), &made) != 0) {
        return std::nullopt;
    }
    DevicePtr dev(made);
    const char* name = libevdev_get_name(made);
    bool keyboard = libevdev_has_event_type(made, EV_KEY) &&
                    looksLikeKeyboard([made](unsigned code) {
                        return libevdev_has_event_code(made, EV_KEY, code) == 1;
                    }) &&
                    !(name && std::string_view(name) == ownKeyboardName);
    if (!keyboard) {
        return std::nullopt;
    }
    return OpenKeyboard{std::move(fd), std::move(dev)};
}

} // namespace

bool looksLikeKeyboard(const std::function<bool(unsigned)>& hasKey) {
    static constexpr unsigned keys[] = {
        KEY_A,         KEY_ESC,        KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_RIGHTALT,
        KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_FN,
    };
    for (unsigned code : keys) {
        if (hasKey(code)) {
            return true;
        }
    }
    return false;
}

// One keyboard being read; its watch goes before its device and its descriptor.
struct EvdevKeySource::Device {
    std::string name;
    int id = 0;
    UniqueFd fd;
    DevicePtr dev;
    SourceHandle source;
};

EvdevKeySource::EvdevKeySource(std::filesystem::path directory, KeymapSource keymap,
                               GMainContext* context)
    : directory_(std::move(directory)), keymap_(std::move(keymap)), context_(context) {}

EvdevKeySource::~EvdevKeySource() {
    changed_ = nullptr;
    stop();
    follow(false);
}

bool EvdevKeySource::available() {
    if (started_) {
        return !devices_.empty();
    }
    // No device is opened while stopped: a node this user may read stands for a keyboard
    // (whoever may read one input node is in the group that may read them all); `start`
    // finds out which are keyboards.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        if (isEventNode(entry.path().filename().string()) &&
            faccessat(AT_FDCWD, entry.path().c_str(), R_OK, AT_EACCESS) == 0) {
            return true;
        }
    }
    return false;
}

bool EvdevKeySource::start(Sink sink) {
    sink_ = std::move(sink);
    if (!started_) {
        started_ = true;
        follow(true);
        scan();
    }
    return !devices_.empty();
}

void EvdevKeySource::stop() {
    started_ = false;
    sink_ = nullptr;
    devices_.clear();
    seat_.clear();
    if (!changed_) {
        follow(false);
    }
}

void EvdevKeySource::watch(std::function<void()> changed) {
    changed_ = std::move(changed);
    follow(started_ || changed_);
}

std::vector<std::uint32_t> EvdevKeySource::keysHeld() {
    std::vector<std::uint32_t> out;
    std::vector<core::RawKey> lost;
    for (auto& [name, device] : devices_) {
        std::optional<std::set<std::uint16_t>> held = keysOf(device->fd.get());
        if (!held) {
            continue;
        }
        for (const core::RawKey& key : seat_.resync(device->id, *held)) {
            lost.push_back(key);
        }
    }
    for (const core::RawKey& key : lost) {
        deliver(key);
    }
    for (std::uint16_t code : seat_.held()) {
        out.push_back(xkbCode(code));
    }
    return out;
}

std::optional<core::KeyDescription> EvdevKeySource::describe(std::uint32_t keycode) {
    const xkb::Keymap* keymap = keymap_ ? keymap_() : nullptr;
    if (!keymap) {
        return std::nullopt;
    }
    return keymap->describe(keycode);
}

void EvdevKeySource::follow(bool on) {
    if (on == static_cast<bool>(inotify_)) {
        return;
    }
    if (!on) {
        inotifySource_.reset();
        inotify_.reset();
        return;
    }
    UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // Nodes appear, go, are renamed into place, and get their permissions after they appear.
    if (!inotify ||
        inotify_add_watch(inotify.get(), directory_.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB) < 0) {
        return;
    }
    inotify_ = std::move(inotify);
    inotifySource_ = SourceHandle::watch(context_, inotify_.get(), G_IO_IN, [this](GIOCondition) {
        directoryEvents();
        return true;
    });
}

void EvdevKeySource::scan() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        add(entry.path().filename().string());
    }
}

void EvdevKeySource::add(const std::string& name) {
    if (!started_ || !isEventNode(name) || devices_.contains(name)) {
        return;
    }
    auto opened = openKeyboard(directory_ / name);
    if (!opened) {
        return;
    }
    auto device = std::make_unique<Device>();
    device->name = name;
    device->id = nextId_++;
    device->fd = std::move(opened->fd);
    device->dev = std::move(opened->dev);
    // What the keyboard holds already is taken in by the next `keysHeld` (the key monitors ask
    // at their start); events already waiting for the reader count as they come.
    seat_.add(device->id, {});
    Device* watched = device.get();
    device->source =
        SourceHandle::watch(context_, device->fd.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                            [this, watched, name, id = device->id](GIOCondition condition) {
                                deviceEvents(*watched, name, id, condition);
                                return true;
                            });
    devices_.emplace(name, std::move(device));
}

void EvdevKeySource::remove(const std::string& name) {
    auto found = devices_.find(name);
    if (found == devices_.end()) {
        return;
    }
    int id = found->second->id;
    devices_.erase(found);
    for (const core::RawKey& key : seat_.remove(id)) {
        deliver(key);
    }
}

void EvdevKeySource::deliver(const std::optional<core::RawKey>& key) {
    if (key && sink_) {
        sink_(*key);
    }
}

// Reads what the device has and delivers each frame (the events up to a SYN_REPORT) as soon
// as it is complete, before asking the device for more. The sink may stop the source: after
// each delivery the device is looked up again.
void EvdevKeySource::read(Device& device) {
    const std::string name = device.name;
    const int id = device.id;
    libevdev* dev = device.dev.get();
    std::vector<core::RawKey> keys;
    input_event event{};
    unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
        int rc = libevdev_next_event(dev, flag, &event);
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS || rc == LIBEVDEV_READ_STATUS_SYNC) {
            // After an overflow of the kernel's buffer, libevdev hands out the changes that
            // bring the reader to the device's state, then reading goes on as normal.
            flag = rc == LIBEVDEV_READ_STATUS_SYNC ? LIBEVDEV_READ_FLAG_SYNC
                                                   : LIBEVDEV_READ_FLAG_NORMAL;
            if (event.type == EV_KEY) {
                if (auto key = seat_.event(id, event.code, event.value)) {
                    keys.push_back(*key);
                }
            } else if (event.type == EV_SYN && event.code == SYN_REPORT && !keys.empty()) {
                for (const core::RawKey& key : keys) {
                    deliver(key);
                }
                keys.clear();
                if (!alive(name, id)) {
                    return;
                }
            }
            continue;
        }
        if (rc == -EAGAIN && flag == LIBEVDEV_READ_FLAG_SYNC) {
            flag = LIBEVDEV_READ_FLAG_NORMAL;
            continue;
        }
        for (const core::RawKey& key : keys) {
            deliver(key);
        }
        // EAGAIN: all read. ENODEV and the like: the keyboard is gone.
        if (rc != -EAGAIN && rc != -EINTR && alive(name, id)) {
            remove(name);
            directoryChanged();
        }
        return;
    }
}

bool EvdevKeySource::alive(const std::string& name, int id) const {
    auto found = devices_.find(name);
    return found != devices_.end() && found->second->id == id;
}

void EvdevKeySource::directoryChanged() {
    if (changed_) {
        changed_();
    }
}

void EvdevKeySource::directoryEvents() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            std::string name = event->len ? std::string(event->name) : std::string();
            if (!isEventNode(name)) {
                continue;
            }
            changed = true;
            if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                remove(name);
            } else {
                add(name);
            }
        }
    }
    if (changed) {
        directoryChanged();
    }
}

void EvdevKeySource::deviceEvents(Device& device, const std::string& name, int id,
                                  GIOCondition condition) {
    // Reading may end the device (its watch with it): what is needed after comes by value.
    if (condition & G_IO_IN) {
        read(device);
    }
    if ((condition & (G_IO_HUP | G_IO_ERR)) && alive(name, id)) {
        remove(name);
        directoryChanged();
    }
}

} // namespace pluvo::helper::evdev
