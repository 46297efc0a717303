// Who holds the other end of a pipe: the processes whose open files include it, found by the
// pipe's inode under /proc/<pid>/fd. A compositor hands a clipboard reader's pipe to the
// clipboard's owner; the reader is the process that still holds it.
#pragma once

#include "pluvo/core/Pasteboard.hpp"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pluvo::helper::wayland {

// The inode of the pipe behind `fd`; none when `fd` is not a pipe.
std::optional<ino_t> pipeInode(int fd);

// Whether process `pid` holds the pipe with `inode`, as `procRoot` (normally "/proc") shows it.
// False as well when its files cannot be listed.
bool holdsPipe(const std::string& procRoot, pid_t pid, ino_t inode);

// Every process under `procRoot` that holds the pipe with `inode`, but those in `skip`, in
// ascending order. Processes whose files cannot be listed (another user's) are not seen.
std::vector<pid_t> pipeHolders(const std::string& procRoot, ino_t inode,
                               const std::vector<pid_t>& skip);

// The short command name of a process (/proc/<pid>/comm), or empty.
std::string commandOf(const std::string& procRoot, pid_t pid);

// Whether the application in front reads the pipe of a request for the clipboard's data, or
// another process does. The reader is told when the front application's process is known,
// the compositor's too (it may still hold the pipe it passed on), and `procRoot` lists open
// files; a reader that cannot be told counts as the front application.
//
// Looking at the front application's open files is cheap; finding another holder means
// looking at every process's. That look is made at most `scansPerSecond` times a second: a
// reader beyond that (a flood of requests) is taken for another client, never for the front
// application, so that a flood costs bounded time and cannot end a paste early.
class RequestReaders {
public:
    // The process id of the application in front, when known.
    using FrontProcess = std::function<std::optional<pid_t>()>;
    using Clock = std::function<double()>;

    static constexpr int scansPerSecond = 4;

    RequestReaders(std::string procRoot, FrontProcess frontProcess, std::optional<pid_t> compositor,
                   Clock clock = {});

    bool canTell() const { return canTell_; }

    // The reader of the pipe `fd` (the helper's writing end).
    core::Requester readerOf(int fd);

private:
    bool mayScan();

    std::string procRoot_;
    FrontProcess frontProcess_;
    std::optional<pid_t> compositor_;
    Clock clock_;
    bool canTell_;
    std::vector<double> scans_; // when the last looks at every process were made
};

} // namespace pluvo::helper::wayland
