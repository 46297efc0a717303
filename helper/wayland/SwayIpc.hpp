// sway's IPC socket (the i3 protocol): a connection, a message sent, the answer of its type
// received and parsed. Every step of an exchange shares one deadline, parsing the answer
// included, and every message is bounded in size and in the depth of its nesting.
// A message is the magic "i3-ipc", its payload's length and its type (native byte order), then
// the payload.
#pragma once

#include "SocketIpc.hpp"
#include "loop/Handles.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo::helper::wayland {

// The longest wait for the compositor's answer, in milliseconds (parsing it included), and its
// largest size.
inline constexpr int swayTimeoutMs = ipcTimeoutMs;
inline constexpr std::size_t swayReplyLimit = std::size_t{32} << 20;
// The deepest nesting of arrays and objects taken in an answer; sway's own trees are a few tens
// of levels deep.
inline constexpr int swayDepthLimit = ipcDepthLimit;

namespace sway {

using Clock = ipc::Clock;

// The bytes before each message's payload.
inline constexpr std::size_t headerSize = 14;

// The deadline of an exchange that starts now.
inline Clock::time_point deadlineFromNow() {
    return Clock::now() + std::chrono::milliseconds(swayTimeoutMs);
}

// What a message's header says; none when the bytes are not one (another magic).
struct Header {
    std::uint32_t size;
    std::uint32_t type;
};
std::optional<Header> readHeader(std::string_view bytes);

// A connection to the compositor's socket at `path`, made within `deadline`; an empty handle
// when it cannot be. The socket does not block: every wait goes through the deadline.
UniqueFd connectTo(const std::string& path, Clock::time_point deadline);

// Sends a message of `type` with `payload`; false when it is not all sent by `deadline`.
bool sendMessage(int fd, std::uint32_t type, std::string_view payload, Clock::time_point deadline);

// The payload of the next message, which must be of `type`; none on time-out, a broken stream,
// another type or a payload larger than swayReplyLimit.
std::optional<std::string> receiveAnswer(int fd, std::uint32_t type, Clock::time_point deadline);

// One exchange on a connection of its own: a message of `type` without payload, and its answer,
// by `deadline`.
std::optional<std::string> ask(const std::string& path, std::uint32_t type,
                               Clock::time_point deadline = deadlineFromNow());

// `payload` as JSON, parsed by `deadline` and nested at most swayDepthLimit levels deep;
// discarded (`is_discarded()`) when it is not JSON, nests deeper or is not parsed in time.
nlohmann::json parseAnswer(std::string_view payload, Clock::time_point deadline);

} // namespace sway

} // namespace pluvo::helper::wayland
