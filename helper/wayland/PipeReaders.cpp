#include "PipeReaders.hpp"

#include "loop/Handles.hpp"
#include "loop/Timers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pluvo::helper::wayland {

namespace {

// A number made of digits alone, as process ids and file descriptors are named under /proc.
std::optional<long> number(const char* name) {
    if (!*name) {
        return std::nullopt;
    }
    long value = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || value > 0x7fffffff / 10) {
            return std::nullopt;
        }
        value = value * 10 + (*p - '0');
    }
    return value;
}

} // namespace

std::optional<ino_t> pipeInode(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        return std::nullopt;
    }
    return info.st_ino;
}

bool holdsPipe(const std::string& procRoot, pid_t pid, ino_t inode) {
    const std::string dir = procRoot + "/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) {
        return false;
    }
    const std::string wanted = "pipe:[" + std::to_string(inode) + "]";
    bool found = false;
    char target[64];
    while (dirent* entry = readdir(fds)) {
        if (!number(entry->d_name)) {
            continue;
        }
        ssize_t length = readlinkat(dirfd(fds), entry->d_name, target, sizeof target);
        if (length > 0 && static_cast<std::size_t>(length) == wanted.size() &&
            std::memcmp(target, wanted.data(), wanted.size()) == 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

std::vector<pid_t> pipeHolders(const std::string& procRoot, ino_t inode,
                               const std::vector<pid_t>& skip) {
    std::vector<pid_t> holders;
    DIR* processes = opendir(procRoot.c_str());
    if (!processes) {
        return holders;
    }
    while (dirent* entry = readdir(processes)) {
        std::optional<long> pid = number(entry->d_name);
        if (!pid || *pid <= 0) {
            continue;
        }
        auto process = static_cast<pid_t>(*pid);
        if (std::find(skip.begin(), skip.end(), process) != skip.end()) {
            continue;
        }
        if (holdsPipe(procRoot, process, inode)) {
            holders.push_back(process);
        }
    }
    closedir(processes);
    std::sort(holders.begin(), holders.end());
    return holders;
}

std::string commandOf(const std::string& procRoot, pid_t pid) {
    const std::string path = procRoot + "/" + std::to_string(pid) + "/comm";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return {};
    }
    char buffer[64];
    ssize_t length = read(fd.get(), buffer, sizeof buffer);
    if (length <= 0) {
        return {};
    }
    std::string name(buffer, static_cast<std::size_t>(length));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) {
        name.pop_back();
    }
    return name;
}

RequestReaders::RequestReaders(std::string procRoot, FrontProcess frontProcess,
                               std::optional<pid_t> compositor, Clock clock)
    : procRoot_(std::move(procRoot)), frontProcess_(std::move(frontProcess)),
      compositor_(compositor), clock_(clock ? std::move(clock) : Clock(&now)) {
    canTell_ = frontProcess_ && compositor_ && access((procRoot_ + "/self/fd").c_str(), R_OK) == 0;
}

bool RequestReaders::mayScan() {
    const double moment = clock_();
    std::erase_if(scans_, [moment](double at) { return moment - at >= 1.0; });
    if (scans_.size() >= static_cast<std::size_t>(scansPerSecond)) {
        return false;
    }
    scans_.push_back(moment);
    return true;
}

core::Requester RequestReaders::readerOf(int fd) {
    if (!canTell_) {
        return core::Requester::frontApp;
    }
    std::optional<ino_t> inode = pipeInode(fd);
    if (!inode) {
        return core::Requester::frontApp;
    }
    std::optional<pid_t> front = frontProcess_();
    if (front && holdsPipe(procRoot_, *front, *inode)) {
        return core::Requester::frontApp;
    }
    if (!mayScan()) {
        return core::Requester::other; // a flood of readers: not the front application
    }
    std::vector<pid_t> skip{getpid()};
    if (compositor_) {
        skip.push_back(*compositor_);
    }
    std::vector<pid_t> holders = pipeHolders(procRoot_, *inode, skip);
    if (holders.empty() || !front) {
        return core::Requester::frontApp; // the reader cannot be told
    }
    for (pid_t holder : holders) {
        // XWayland reads for the X11 window in front; which one, its pipe does not say.
        if (commandOf(procRoot_, holder) == "Xwayland") {
            return core::Requester::frontApp;
        }
    }
    return core::Requester::other;
}

} // namespace pluvo::helper::wayland
