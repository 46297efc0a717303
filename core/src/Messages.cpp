#include "pluvo/core/Messages.hpp"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace pluvo::core {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 10> commandMembers{
    "command", "shortcut", "holdGlobe", "stateDirectory", "prompt",
    "watch",   "id",       "text",      "mode",           "processId"};

constexpr std::array<std::string_view, 20> eventMembers{
    "event",     "state",      "accessibility", "listen",   "post",     "id",      "result",
    "readMs",    "snapshotMs", "level",         "message",  "bundleId", "name",    "site",
    "processId", "status",     "before",        "selected", "after",    "protocol"};

// Member lookups in a decoded object. A missing member and an explicit null are the same.
const json* member(const json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

struct Failure {
    DecodingError error;
};

[[noreturn]] void fail(std::string_view name, std::string_view description) {
    throw Failure{{std::string(name), std::string(description)}};
}

template <class Key> std::string_view nameOf(Key key) {
    return memberName(key);
}

template <class Key> std::optional<std::string> optionalString(const json& object, Key key) {
    const json* value = member(object, nameOf(key));
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        fail(nameOf(key), "Expected a string.");
    }
    return value->get_ref<const std::string&>();
}

template <class Key> std::string requiredString(const json& object, Key key) {
    auto value = optionalString(object, key);
    if (!value) {
        fail(nameOf(key), "A required member is missing.");
    }
    return std::move(*value);
}

template <class Key> std::optional<bool> optionalBool(const json& object, Key key) {
    const json* value = member(object, nameOf(key));
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        fail(nameOf(key), "Expected true or false.");
    }
    return value->get<bool>();
}

template <class Key> bool requiredBool(const json& object, Key key) {
    auto value = optionalBool(object, key);
    if (!value) {
        fail(nameOf(key), "A required member is missing.");
    }
    return *value;
}

template <class Key> std::optional<std::int64_t> optionalInteger(const json& object, Key key) {
    const json* value = member(object, nameOf(key));
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(nameOf(key), "The number does not fit.");
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value->is_number_integer()) {
        fail(nameOf(key), "Expected an integer.");
    }
    return value->get<std::int64_t>();
}

template <class Key> std::int64_t requiredInteger(const json& object, Key key) {
    auto value = optionalInteger(object, key);
    if (!value) {
        fail(nameOf(key), "A required member is missing.");
    }
    return *value;
}

template <class E, class Key> std::optional<E> optionalCase(const json& object, Key key) {
    auto text = optionalString(object, key);
    if (!text) {
        return std::nullopt;
    }
    auto value = fromWireName<E>(*text);
    if (!value) {
        fail(nameOf(key), "Not one of the values of its kind.");
    }
    return value;
}

template <class E, class Key> E requiredCase(const json& object, Key key) {
    auto value = optionalCase<E>(object, key);
    if (!value) {
        fail(nameOf(key), "A required member is missing.");
    }
    return *value;
}

Command decodeCommandObject(const json& object) {
    using K = Command::Keys;
    if (!object.is_object()) {
        fail("", "Expected a JSON object.");
    }
    const std::string name = requiredString(object, K::command);
    if (name == "configure") {
        Command::configure c;
        c.shortcut = optionalCase<Shortcut>(object, K::shortcut);
        c.holdGlobe = optionalBool(object, K::holdGlobe).value_or(false);
        c.stateDirectory = optionalString(object, K::stateDirectory);
        return {c};
    }
    if (name == "permissions") {
        return {Command::permissions{optionalBool(object, K::prompt).value_or(false)}};
    }
    if (name == "escape") {
        return {Command::escape{requiredBool(object, K::watch)}};
    }
    if (name == "paste") {
        Command::paste c;
        c.id = requiredString(object, K::id);
        c.text = requiredString(object, K::text);
        c.mode = optionalCase<PasteMode>(object, K::mode).value_or(PasteMode::paste);
        return {std::move(c)};
    }
    if (name == "frontApp") {
        return {Command::frontApp{requiredString(object, K::id)}};
    }
    if (name == "readField") {
        Command::readField c;
        c.id = requiredString(object, K::id);
        c.processId = requiredInteger(object, K::processId);
        return {std::move(c)};
    }
    fail(memberName(K::command), "An unknown command.");
}

FieldReading decodeReading(const json& object) {
    using K = Event::Keys;
    FieldReading reading;
    reading.status = requiredCase<FieldStatus>(object, K::status);
    reading.before = optionalString(object, K::before);
    reading.selected = optionalString(object, K::selected);
    reading.after = optionalString(object, K::after);
    return reading;
}

Event decodeEventObject(const json& object) {
    using K = Event::Keys;
    if (!object.is_object()) {
        fail("", "Expected a JSON object.");
    }
    const std::string name = requiredString(object, K::event);
    if (name == "ready") {
        return {Event::ready{static_cast<int>(requiredInteger(object, K::protocol))}};
    }
    if (name == "key") {
        return {Event::key{requiredCase<KeyState>(object, K::state)}};
    }
    if (name == "escape") {
        return {Event::escape{}};
    }
    if (name == "permissions") {
        return {Event::permissions{requiredBool(object, K::accessibility),
                                   requiredBool(object, K::listen), requiredBool(object, K::post)}};
    }
    if (name == "pasted") {
        Event::pasted e;
        e.id = requiredString(object, K::id);
        e.result = requiredCase<PasteResult>(object, K::result);
        e.readMs = optionalInteger(object, K::readMs);
        e.snapshotMs = optionalInteger(object, K::snapshotMs);
        return {std::move(e)};
    }
    if (name == "frontApp") {
        Event::frontApp e;
        e.id = requiredString(object, K::id);
        e.bundleId = optionalString(object, K::bundleId);
        e.name = optionalString(object, K::name);
        e.processId = optionalInteger(object, K::processId);
        e.site = optionalString(object, K::site);
        return {std::move(e)};
    }
    if (name == "field") {
        Event::field e;
        e.id = requiredString(object, K::id);
        e.reading = decodeReading(object);
        return {std::move(e)};
    }
    if (name == "log") {
        Event::log e;
        e.level = requiredCase<LogLevel>(object, K::level);
        e.message = requiredString(object, K::message);
        return {std::move(e)};
    }
    fail(memberName(K::event), "An unknown event.");
}

template <class T, class Decode> Decoded<T> catching(Decode decode) {
    try {
        return decode();
    } catch (Failure& failure) {
        return std::move(failure.error);
    } catch (const json::exception& error) {
        return DecodingError{"", error.what()};
    }
}

// A UTF-16 surrogate that reached a UTF-8 string on its own is three bytes ED A0..BF xx. It is
// written as one U+FFFD; any other invalid sequence is replaced by the JSON writer itself.
std::string withoutSurrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0xED && i + 2 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

json stringValue(const std::string& text) {
    if (text.find('\xED') == std::string::npos) {
        return text;
    }
    return withoutSurrogates(text);
}

void put(json& object, Event::Keys key, json value) {
    object[std::string(memberName(key))] = std::move(value);
}

template <class T> void putOptional(json& object, Event::Keys key, const std::optional<T>& value) {
    if (!value) {
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        put(object, key, stringValue(*value));
    } else {
        put(object, key, *value);
    }
}

template <class E> json caseName(E value) {
    return std::string(wireName(value));
}

// Reads a command line into an object that holds only the top-level members commands read.
// Unknown members and the contents of nested values are skipped as they are parsed, so a line's
// size or depth costs no memory beyond the line; a nested value keeps its kind (an empty array
// or object), so that a member of the wrong type is still caught.
class CommandMembers final : public nlohmann::json_sax<json> {
public:
    json object = json::object();
    bool isObject = false;

    bool null() override { return put(json()); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            current_.clear();
            for (auto known : commandMembers) {
                if (known == name) {
                    current_ = std::move(name);
                    break;
                }
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool put(json value) {
        if (depth_ == 0) {
            return false; // a bare value is no command
        }
        if (depth_ == 1 && !current_.empty()) {
            object[current_] = std::move(value);
        }
        return true;
    }
    bool open(json empty) {
        if (depth_ == 0) {
            if (!empty.is_object()) {
                return false;
            }
            isObject = true;
        } else if (!put(std::move(empty))) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::string current_;
};

} // namespace

std::string_view memberName(Command::Keys key) {
    return commandMembers[static_cast<int>(key)];
}
std::string_view memberName(Event::Keys key) {
    return eventMembers[static_cast<int>(key)];
}

Decoded<Command> commandFromJson(const json& value) {
    return catching<Command>([&] { return decodeCommandObject(value); });
}

Decoded<Event> eventFromJson(const json& value) {
    return catching<Event>([&] { return decodeEventObject(value); });
}

json toJson(const Event& event) {
    using K = Event::Keys;
    json object = json::object();
    auto named = [&](std::string_view name) { put(object, K::event, std::string(name)); };
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Event::ready>) {
                named("ready");
                put(object, K::protocol, e.version);
            } else if constexpr (std::is_same_v<T, Event::key>) {
                named("key");
                put(object, K::state, caseName(e.state));
            } else if constexpr (std::is_same_v<T, Event::permissions>) {
                named("permissions");
                put(object, K::accessibility, e.accessibility);
                put(object, K::listen, e.listen);
                put(object, K::post, e.post);
            } else if constexpr (std::is_same_v<T, Event::pasted>) {
                named("pasted");
                put(object, K::id, stringValue(e.id));
                put(object, K::result, caseName(e.result));
                putOptional(object, K::readMs, e.readMs);
                putOptional(object, K::snapshotMs, e.snapshotMs);
            } else if constexpr (std::is_same_v<T, Event::frontApp>) {
                named("frontApp");
                put(object, K::id, stringValue(e.id));
                putOptional(object, K::bundleId, e.bundleId);
                putOptional(object, K::name, e.name);
                putOptional(object, K::processId, e.processId);
                putOptional(object, K::site, e.site);
            } else if constexpr (std::is_same_v<T, Event::field>) {
                named("field");
                put(object, K::id, stringValue(e.id));
                put(object, K::status, caseName(e.reading.status));
                putOptional(object, K::before, e.reading.before);
                putOptional(object, K::selected, e.reading.selected);
                putOptional(object, K::after, e.reading.after);
            } else if constexpr (std::is_same_v<T, Event::log>) {
                named("log");
                put(object, K::level, caseName(e.level));
                put(object, K::message, stringValue(e.message));
            } else {
                named("escape");
            }
        },
        event.value);
    return object;
}

std::optional<Command> decodeCommand(std::string_view line) {
    CommandMembers members;
    if (!json::sax_parse(line.begin(), line.end(), &members) || !members.isObject) {
        return std::nullopt;
    }
    auto decoded = commandFromJson(members.object);
    if (auto* command = std::get_if<Command>(&decoded)) {
        return std::move(*command);
    }
    return std::nullopt;
}

std::string encodeLine(const Event& event) {
    try {
        // The object's members are kept sorted by name, which is the order written.
        return toJson(event).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return std::string(unwritableEventLine);
    }
}

std::optional<Event> decodeEventLine(std::string_view line) {
    json value = json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    auto decoded = eventFromJson(value);
    if (auto* event = std::get_if<Event>(&decoded)) {
        return std::move(*event);
    }
    return std::nullopt;
}

} // namespace pluvo::core
