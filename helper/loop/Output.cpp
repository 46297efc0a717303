#include "Output.hpp"

#include <cerrno>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace pluvo::helper {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
                return;
            }
            if (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return;
            }
        } else {
            return;
        }
    }
}

void emit(const core::Event& event) {
    std::string line = core::encodeLine(event);
    line.push_back('\n');
    writeAll(STDOUT_FILENO, line);
}

void log(core::LogLevel level, std::string_view message) {
    emit({core::Event::log{level, std::string(message)}});
}

} // namespace pluvo::helper
