// The transport the compositors' own IPC sockets share (sway's, Hyprland's, niri's): a Unix
// socket connected, a request sent and an answer received, every step within one deadline,
// and the answer bounded in size and parsed as JSON within bounds of depth and time. A
// compositor that stalls, floods or nests costs the deadline and no more.
#pragma once

#include "loop/Handles.hpp"

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo::helper::wayland {

// The longest wait for a compositor's answer, in milliseconds (parsing it included).
inline constexpr int ipcTimeoutMs = 250;
// The largest answer that names one window (Hyprland's, niri's): a window's title and ids
// take a few hundred bytes.
inline constexpr std::size_t windowReplyLimit = std::size_t{1} << 20;
// The deepest nesting of arrays and objects taken in an answer.
inline constexpr int ipcDepthLimit = 512;

namespace ipc {

using Clock = std::chrono::steady_clock;

// The deadline of an exchange that starts now.
inline Clock::time_point deadlineFromNow() {
    return Clock::now() + std::chrono::milliseconds(ipcTimeoutMs);
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline);

// A connection to the socket at `path`, made within `deadline`; an empty handle when it cannot
// be. The socket does not block: every wait goes through the deadline.
UniqueFd connectTo(const std::string& path, Clock::time_point deadline);

// Sends all of `bytes`; false when they are not all sent by `deadline`.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline);

// Receives exactly `size` bytes into `data`; false on time-out or a broken stream.
bool receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline);

// How an answer ends: the compositor closes the connection (Hyprland), or a line break ends it
// (niri; the line break is not part of the answer).
enum class Ending { close, lineBreak };

// The answer up to its end; none on time-out, a broken stream, or more than `limit` bytes.
std::optional<std::string> receiveUntil(int fd, Ending ending, std::size_t limit,
                                        Clock::time_point deadline);

// One exchange on a connection of its own: `request` sent, and the answer up to `ending`.
std::optional<std::string> ask(const std::string& path, std::string_view request, Ending ending,
                               std::size_t limit, Clock::time_point deadline = deadlineFromNow());

// `payload` as JSON, parsed by `deadline` and nested at most `depthLimit` levels deep;
// discarded (`is_discarded()`) when it is not JSON, nests deeper or is not parsed in time.
nlohmann::json parseJson(std::string_view payload, Clock::time_point deadline,
                         int depthLimit = ipcDepthLimit);

} // namespace ipc

} // namespace pluvo::helper::wayland
