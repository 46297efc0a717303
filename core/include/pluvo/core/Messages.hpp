// The line protocol between the host and the helper: one JSON command per line in, one JSON
// event per line out. This file fixes the commands, the events, the enumerations they carry and
// their exact wire form. It holds no state and makes no platform call.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pluvo::core {

inline constexpr int protocolVersion = 1;

enum class Shortcut { fn, rightOption, rightCommand, rightControl, rightShift, controlOption };
enum class PasteMode { paste, keep, copy };
enum class KeyState { down, up, otherKey };
enum class PasteResult { read, notRead, replaced, failed, copied };
enum class LogLevel { info, warn };
enum class FieldStatus { read, noFocus, secure, notTextField, noCursor, unreadable, otherApp };

// Wire strings of each enumeration, in declaration order. A value travels as exactly its case
// name.
template <class E> struct WireNames;
template <> struct WireNames<Shortcut> {
    static constexpr std::array<std::string_view, 6> names{
        "fn", "rightOption", "rightCommand", "rightControl", "rightShift", "controlOption"};
};
template <> struct WireNames<PasteMode> {
    static constexpr std::array<std::string_view, 3> names{"paste", "keep", "copy"};
};
template <> struct WireNames<KeyState> {
    static constexpr std::array<std::string_view, 3> names{"down", "up", "otherKey"};
};
template <> struct WireNames<PasteResult> {
    static constexpr std::array<std::string_view, 5> names{"read", "notRead", "replaced", "failed",
                                                           "copied"};
};
template <> struct WireNames<LogLevel> {
    static constexpr std::array<std::string_view, 2> names{"info", "warn"};
};
template <> struct WireNames<FieldStatus> {
    static constexpr std::array<std::string_view, 7> names{
        "read", "noFocus", "secure", "notTextField", "noCursor", "unreadable", "otherApp"};
};

template <class E> constexpr std::string_view wireName(E value) {
    return WireNames<E>::names[static_cast<std::size_t>(value)];
}

// The case whose wire string is exactly `text` (case-sensitive), or none.
template <class E> constexpr std::optional<E> fromWireName(std::string_view text) {
    for (std::size_t i = 0; i < WireNames<E>::names.size(); ++i) {
        if (WireNames<E>::names[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// Every shortcut, in declaration order.
inline constexpr std::array<Shortcut, 6> allShortcuts{
    Shortcut::fn,           Shortcut::rightOption, Shortcut::rightCommand,
    Shortcut::rightControl, Shortcut::rightShift,  Shortcut::controlOption};

struct FieldReading {
    FieldStatus status{};
    std::optional<std::string> before = std::nullopt;
    std::optional<std::string> selected = std::nullopt;
    std::optional<std::string> after = std::nullopt;

    bool operator==(const FieldReading&) const = default;
};

// A command of the host. Each nested type is one case, named as it travels in "command".
struct Command {
    enum class Keys {
        command,
        shortcut,
        holdGlobe,
        stateDirectory,
        prompt,
        watch,
        id,
        text,
        mode,
        processId
    };

    struct configure {
        std::optional<Shortcut> shortcut = std::nullopt;
        bool holdGlobe = false;
        std::optional<std::string> stateDirectory = std::nullopt;
        bool operator==(const configure&) const = default;
    };
    struct permissions {
        bool prompt = false;
        bool operator==(const permissions&) const = default;
    };
    struct escape {
        bool watch = false;
        bool operator==(const escape&) const = default;
    };
    struct paste {
        std::string id;
        std::string text;
        PasteMode mode = PasteMode::paste;
        bool operator==(const paste&) const = default;
    };
    struct frontApp {
        std::string id;
        bool operator==(const frontApp&) const = default;
    };
    struct readField {
        std::string id;
        std::int64_t processId = 0;
        bool operator==(const readField&) const = default;
    };

    std::variant<configure, permissions, escape, paste, frontApp, readField> value;

    bool operator==(const Command&) const = default;
};

// An event of the helper. Each nested type is one case, named as it travels in "event".
struct Event {
    enum class Keys {
        event,
        state,
        accessibility,
        listen,
        post,
        id,
        result,
        readMs,
        snapshotMs,
        level,
        message,
        bundleId,
        name,
        site,
        processId,
        status,
        before,
        selected,
        after,
        protocol
    };

    struct ready {
        int version = protocolVersion; // written as "protocol"
        bool operator==(const ready&) const = default;
    };
    struct key {
        KeyState state{};
        bool operator==(const key&) const = default;
    };
    struct permissions {
        bool accessibility = false;
        bool listen = false;
        bool post = false;
        bool operator==(const permissions&) const = default;
    };
    struct pasted {
        std::string id;
        PasteResult result{};
        std::optional<std::int64_t> readMs = std::nullopt;
        std::optional<std::int64_t> snapshotMs = std::nullopt;
        bool operator==(const pasted&) const = default;
    };
    struct frontApp {
        std::string id;
        std::optional<std::string> bundleId = std::nullopt;
        std::optional<std::string> name = std::nullopt;
        std::optional<std::int64_t> processId = std::nullopt;
        std::optional<std::string> site = std::nullopt;
        bool operator==(const frontApp&) const = default;
    };
    struct field {
        std::string id;
        FieldReading reading;
        bool operator==(const field&) const = default;
    };
    struct log {
        LogLevel level{};
        std::string message;
        bool operator==(const log&) const = default;
    };
    struct escape {
        bool operator==(const escape&) const = default;
    };

    std::variant<ready, key, permissions, pasted, frontApp, field, log, escape> value;

    bool operator==(const Event&) const = default;
};

// The JSON member name of each key; all equal their field's name but `protocol` (`version`).
std::string_view memberName(Command::Keys key);
std::string_view memberName(Event::Keys key);

// Why a JSON value is not a command or event. Never reaches the wire.
struct DecodingError {
    std::string member;
    std::string description;
};

template <class T> using Decoded = std::variant<T, DecodingError>;

// Decoding of one JSON value in either direction, and the event's JSON object.
Decoded<Command> commandFromJson(const nlohmann::json& value);
Decoded<Event> eventFromJson(const nlohmann::json& value);
nlohmann::json toJson(const Event& event);

// A line of the host turned into a command, or none when it is not a valid command.
std::optional<Command> decodeCommand(std::string_view line);

// An event as one line of JSON, without the line terminator. Never fails: when the event
// cannot be written, the fixed line `unwritableEventLine` stands in.
std::string encodeLine(const Event& event);

// A line the helper wrote, turned back into an event (the host's direction).
std::optional<Event> decodeEventLine(std::string_view line);

inline constexpr std::string_view unwritableEventLine =
    R"({"event":"log","level":"warn","message":"An event could not be written."})";

} // namespace pluvo::core
