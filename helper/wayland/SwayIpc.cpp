#include "SwayIpc.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

namespace pluvo::helper::wayland::sway {

namespace {

constexpr char magic[] = {'i', '3', '-', 'i', 'p', 'c'};
static_assert(headerSize == sizeof magic + 8);

} // namespace

std::optional<Header> readHeader(std::string_view bytes) {
    if (bytes.size() < headerSize || std::memcmp(bytes.data(), magic, sizeof magic) != 0) {
        return std::nullopt;
    }
    Header header{};
    std::memcpy(&header.size, bytes.data() + sizeof magic, 4);
    std::memcpy(&header.type, bytes.data() + sizeof magic + 4, 4);
    return header;
}

UniqueFd connectTo(const std::string& path, Clock::time_point deadline) {
    return ipc::connectTo(path, deadline);
}

bool sendMessage(int fd, std::uint32_t type, std::string_view payload, Clock::time_point deadline) {
    std::string message(magic, sizeof magic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message.append(payload);
    return ipc::sendAll(fd, message, deadline);
}

std::optional<std::string> receiveAnswer(int fd, std::uint32_t type, Clock::time_point deadline) {
    char bytes[headerSize];
    if (!ipc::receiveAll(fd, bytes, sizeof bytes, deadline)) {
        return std::nullopt;
    }
    std::optional<Header> header = readHeader(std::string_view(bytes, sizeof bytes));
    if (!header || header->type != type || header->size > swayReplyLimit) {
        return std::nullopt;
    }
    std::string payload(header->size, '\0');
    if (!ipc::receiveAll(fd, payload.data(), payload.size(), deadline)) {
        return std::nullopt;
    }
    return payload;
}

std::optional<std::string> ask(const std::string& path, std::uint32_t type,
                               Clock::time_point deadline) {
    UniqueFd socket = connectTo(path, deadline);
    if (!socket || !sendMessage(socket.get(), type, {}, deadline)) {
        return std::nullopt;
    }
    return receiveAnswer(socket.get(), type, deadline);
}

nlohmann::json parseAnswer(std::string_view payload, Clock::time_point deadline) {
    return ipc::parseJson(payload, deadline, swayDepthLimit);
}

} // namespace pluvo::helper::wayland::sway
