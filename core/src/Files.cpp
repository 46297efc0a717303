#include "pluvo/core/Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pluvo::core {

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the rename itself durable. A failure only weakens that; the file is in place.
void syncDirectory(const std::filesystem::path& directory) {
    int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

TemporaryWrite replaceFileThrough(const std::filesystem::path& temporary,
                                  const std::filesystem::path& file, std::string_view bytes) {
    // O_EXCL with O_CREAT refuses any existing name, a symbolic link included.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno == EEXIST ? TemporaryWrite::nameTaken : TemporaryWrite::failed;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return TemporaryWrite::failed;
    }
    syncDirectory(file.parent_path());
    return TemporaryWrite::written;
}

bool replaceFile(const std::filesystem::path& file, std::string_view bytes) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string name = "." + file.filename().string() + ".";
        for (int i = 0; i < 10; ++i) {
            name.push_back(letters[g_random_int_range(0, sizeof letters - 1)]);
        }
        switch (replaceFileThrough(file.parent_path() / name, file, bytes)) {
        case TemporaryWrite::written:
            return true;
        case TemporaryWrite::failed:
            return false;
        case TemporaryWrite::nameTaken:
            break;
        }
    }
    return false;
}

SmallFile readSmallFile(const std::filesystem::path& file, std::size_t maxBytes) {
    // Non-blocking, so that a pipe planted under the name cannot hold the reader.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return {errno == ENOENT ? SmallFile::Status::missing : SmallFile::Status::unreadable, {}};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {SmallFile::Status::unreadable, {}};
    }
    std::string bytes;
    char buffer[4096];
    while (bytes.size() <= maxBytes) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return {SmallFile::Status::unreadable, {}};
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > maxBytes) {
        return {SmallFile::Status::tooLarge, {}};
    }
    return {SmallFile::Status::read, std::move(bytes)};
}

} // namespace pluvo::core
