// A listening Unix socket under a temporary directory of its own, removed with it: the socket
// a stand-in compositor answers on.
#pragma once

#include "loop/Handles.hpp"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pluvo::test {

class UnixListener {
public:
    // `prefix` names the directory (with the test's process id), `backlog` the connections
    // that may wait.
    UnixListener(const std::string& prefix, int backlog) {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "ipc.sock").string();
        fs::remove(path_);
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_.get(), backlog), 0);
    }
    ~UnixListener() {
        fd_.reset();
        std::filesystem::remove_all(dir_);
    }
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    std::filesystem::path dir_;
    std::string path_;
    helper::UniqueFd fd_;
};

} // namespace pluvo::test
