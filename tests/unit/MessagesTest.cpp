#include "pluvo/core/Messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pluvo::core;
using testing::Optional;

namespace {

FieldReading reading(FieldStatus status, std::optional<std::string> before = std::nullopt,
                     std::optional<std::string> selected = std::nullopt,
                     std::optional<std::string> after = std::nullopt) {
    return {status, std::move(before), std::move(selected), std::move(after)};
}

struct EncodeCase {
    Event event;
    std::string line;
};

} // namespace

TEST(EncodeLine, WritesEveryEventByteForByte) {
    const EncodeCase cases[] = {
        {{Event::ready{}}, R"({"event":"ready","protocol":1})"},
        {{Event::key{KeyState::down}}, R"({"event":"key","state":"down"})"},
        {{Event::key{KeyState::up}}, R"({"event":"key","state":"up"})"},
        {{Event::key{KeyState::otherKey}}, R"({"event":"key","state":"otherKey"})"},
        {{Event::permissions{true, false, true}},
         R"({"accessibility":true,"event":"permissions","listen":false,"post":true})"},
        {{Event::pasted{"p1", PasteResult::read, 42, 3}},
         R"({"event":"pasted","id":"p1","readMs":42,"result":"read","snapshotMs":3})"},
        {{Event::pasted{"p2", PasteResult::failed}},
         R"({"event":"pasted","id":"p2","result":"failed"})"},
        {{Event::pasted{"p3", PasteResult::notRead, std::nullopt, 0}},
         R"({"event":"pasted","id":"p3","result":"notRead","snapshotMs":0})"},
        {{Event::frontApp{"f1", std::nullopt, "Notes", 512}},
         R"({"event":"frontApp","id":"f1","name":"Notes","processId":512})"},
        {{Event::frontApp{"f2", "org.example.App", "App", -1, "example.org"}},
         R"({"bundleId":"org.example.App","event":"frontApp","id":"f2","name":"App","processId":-1,"site":"example.org"})"},
        {{Event::frontApp{"f3"}}, R"({"event":"frontApp","id":"f3"})"},
        {{Event::field{"r1", reading(FieldStatus::read, "", std::nullopt, "Hello world")}},
         R"({"after":"Hello world","before":"","event":"field","id":"r1","status":"read"})"},
        {{Event::field{"r2", reading(FieldStatus::secure)}},
         R"({"event":"field","id":"r2","status":"secure"})"},
        {{Event::field{"r3", reading(FieldStatus::read, "a", "b", "c")}},
         R"({"after":"c","before":"a","event":"field","id":"r3","selected":"b","status":"read"})"},
        {{Event::log{LogLevel::warn, "A line that could not be read was dropped."}},
         R"({"event":"log","level":"warn","message":"A line that could not be read was dropped."})"},
        {{Event::log{LogLevel::info, "The Fn action of macOS is on hold."}},
         R"({"event":"log","level":"info","message":"The Fn action of macOS is on hold."})"},
        {{Event::escape{}}, R"({"event":"escape"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeLine(c.event), c.line);
    }
}

TEST(EncodeLine, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string text, written;
    } cases[] = {
        {"a/b", R"("a/b")"},                 // solidus stays bare
        {"line\nbreak", R"("line\nbreak")"}, // a line break never reaches the wire raw
        {"cr\rtab\t", R"("cr\rtab\t")"},
        {"q\"b\\", R"("q\"b\\")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"Grüße 😀 日本", "\"Grüße 😀 日本\""}, // non-ASCII written as itself
        {"", R"("")"},
        {"lone \xED\xA0\x80 surrogate", "\"lone \xEF\xBF\xBD surrogate\""},
        {"low \xED\xBF\xBF", "\"low \xEF\xBF\xBD\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeLine({Event::log{LogLevel::warn, c.text}}),
                  R"({"event":"log","level":"warn","message":)" + c.written + "}")
            << c.text;
    }
}

TEST(EncodeLine, EveryLineIsValidUtf8JsonOnOneLine) {
    std::string nasty;
    for (int byte = 0; byte < 256; ++byte) {
        nasty.push_back(static_cast<char>(byte));
    }
    std::string line = encodeLine({Event::field{nasty, reading(FieldStatus::read, nasty, nasty)}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(line));
}

TEST(EventCodec, DecodingAnEncodedEventGivesItBack) {
    const Event events[] = {
        {Event::ready{}},
        {Event::key{KeyState::otherKey}},
        {Event::permissions{false, true, false}},
        {Event::pasted{"p", PasteResult::copied}},
        {Event::pasted{"p", PasteResult::read, -5, 9'000'000'000}},
        {Event::frontApp{"f", "b", "n", 7, "s"}},
        {Event::frontApp{"f"}},
        {Event::field{"r", reading(FieldStatus::read, "", "sel", "aft")}},
        {Event::field{"r", reading(FieldStatus::unreadable)}},
        {Event::log{LogLevel::info, "x/y\n"}},
        {Event::escape{}},
    };
    for (const auto& event : events) {
        EXPECT_THAT(decodeEventLine(encodeLine(event)), Optional(event)) << encodeLine(event);
    }
}

TEST(EventCodec, DecodingEventsTakesNullForAbsentAndRejectsTheUnknown) {
    EXPECT_THAT(decodeEventLine(R"({"id":"p","readMs":null,"result":"read","event":"pasted"})"),
                Optional(Event{Event::pasted{"p", PasteResult::read}}));
    EXPECT_THAT(decodeEventLine(R"({"event":"escape","extra":[1,2]})"),
                Optional(Event{Event::escape{}}));
    for (const char* bad : {
             R"({"event":"Ready","protocol":1})",
             R"({"event":"ready"})",
             R"({"event":"pasted","id":"p"})",
             R"({"event":"key","state":"sideways"})",
             R"({"event":"permissions","accessibility":true,"listen":1,"post":true})",
             R"({"event":"field","id":"r"})",
             R"(["event"])",
         }) {
        EXPECT_EQ(decodeEventLine(bad), std::nullopt) << bad;
    }
    auto unknown = eventFromJson(nlohmann::json::parse(R"({"event":"boom"})"));
    ASSERT_TRUE(std::holds_alternative<DecodingError>(unknown));
    EXPECT_EQ(std::get<DecodingError>(unknown).member, "event");
    EXPECT_EQ(std::get<DecodingError>(unknown).description, "An unknown event.");
}

TEST(DecodeCommand, ReadsEveryCommandWithItsDefaults) {
    struct Case {
        const char* line;
        Command command;
    } cases[] = {
        {R"({"command":"configure","shortcut":"rightOption","holdGlobe":false,"stateDirectory":"/tmp/state"})",
         {Command::configure{Shortcut::rightOption, false, "/tmp/state"}}},
        {R"({"command":"configure"})", {Command::configure{}}},
        {R"({"command":"configure","shortcut":null,"holdGlobe":null,"stateDirectory":null})",
         {Command::configure{}}},
        {R"({"holdGlobe":true,"shortcut":"fn","command":"configure"})",
         {Command::configure{Shortcut::fn, true}}},
        {R"({"command":"permissions","prompt":true})", {Command::permissions{true}}},
        {R"({"command":"permissions"})", {Command::permissions{false}}},
        {R"({"command":"permissions","prompt":null})", {Command::permissions{false}}},
        {R"({"command":"escape","watch":true})", {Command::escape{true}}},
        {R"({"command":"paste","id":"p1","text":"Hello world","mode":"keep"})",
         {Command::paste{"p1", "Hello world", PasteMode::keep}}},
        {R"({"command":"paste","id":"a","text":"b"})",
         {Command::paste{"a", "b", PasteMode::paste}}},
        {R"({"command":"paste","id":"a","text":"","mode":"copy"})",
         {Command::paste{"a", "", PasteMode::copy}}},
        {R"({"command":"frontApp","id":"f1"})", {Command::frontApp{"f1"}}},
        {R"({"command":"frontApp","id":"f","extra":1})", {Command::frontApp{"f"}}},
        {R"({"command":"frontApp","id":"f","extra":{"deep":[[[{"x":null}]]]}})",
         {Command::frontApp{"f"}}},
        {R"({"command":"readField","id":"r1","processId":512})", {Command::readField{"r1", 512}}},
        {R"({"command":"readField","id":"r","processId":-9223372036854775808})",
         {Command::readField{"r", INT64_MIN}}},
        {R"({"command":"readField","id":"r","processId":9223372036854775807})",
         {Command::readField{"r", INT64_MAX}}},
        {R"({"command":"paste","id":"x","text":"a\nb\u00e9\ud83d\ude00"})",
         {Command::paste{"x", "a\nb\xC3\xA9\xF0\x9F\x98\x80"}}},
        // A repeated member: the last one wins.
        {R"({"command":"frontApp","id":"first","id":"last"})", {Command::frontApp{"last"}}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(decodeCommand(c.line), Optional(c.command)) << c.line;
    }
    for (Shortcut s : allShortcuts) {
        std::string line =
            R"({"command":"configure","shortcut":")" + std::string(wireName(s)) + "\"}";
        EXPECT_THAT(decodeCommand(line), Optional(Command{Command::configure{s}})) << line;
    }
}

TEST(DecodeCommand, GivesNothingForAnythingElse) {
    const std::string rejected[] = {
        R"({"command":"escape"})",
        R"({"command":"escape","watch":null})",
        R"({"command":"escape","watch":1})",
        R"({"command":"escape","watch":"true"})",
        R"({"command":"paste","id":"a","text":"b","mode":"Keep"})",
        R"({"command":"paste","id":"a","text":"b","mode":"move"})",
        R"({"command":"paste","id":"a"})",
        R"({"command":"paste","id":1,"text":"b"})",
        R"({"command":"paste","id":"a","text":["b"]})",
        R"({"command":"Configure"})",
        R"({"command":"configure","shortcut":"leftOption"})",
        R"({"command":"configure","shortcut":"FN"})",
        R"({"command":"configure","holdGlobe":"yes"})",
        R"({"command":"configure","stateDirectory":7})",
        R"({"command":"configure","stateDirectory":{"a":1}})",
        R"({"command":"permissions","prompt":0})",
        R"({"command":"readField","id":"r","processId":"12"})",
        R"({"command":"readField","id":"r"})",
        R"({"command":"readField","id":"r","processId":12.5})",
        R"({"command":"readField","id":"r","processId":12.0})",
        R"({"command":"readField","id":"r","processId":1e3})",
        R"({"command":"readField","id":"r","processId":9223372036854775808})",
        R"({"command":"readField","id":"r","processId":18446744073709551615})",
        R"({"command":"readField","id":"r","processId":-9223372036854775809})",
        R"({"command":"readField","id":"r","processId":1e999})",
        R"({"command":"readField","id":"r","processId":123456789012345678901234567890})",
        R"({"command":"frontApp"})",
        R"({"command":null,"id":"f"})",
        R"({"command":["frontApp"],"id":"f"})",
        R"({"id":"f"})",
        R"({})",
        R"([{"command":"frontApp","id":"f"}])",
        R"("frontApp")",
        R"(42)",
        R"(null)",
        R"({"command":"frontApp","id":"f"} {"command":"frontApp","id":"g"})",
        R"({"command":"frontApp","id":"f")",
        R"({"command":"frontApp","id":"f"},)",
        "not json",
        "",
        std::string(R"({"command":"frontApp","id":"f\0"})", 30),
        "{\"command\":\"frontApp\",\"id\":\"\xFF\"}",
        "{\"command\":\"frontApp\",\"id\":\"\xED\xA0\x80\"}",
        R"({"command":"frontApp","id":"\ud800"})",
        "{\"command\":\"frontApp\",\"id\":\"a\nb\"}",
    };
    for (const auto& line : rejected) {
        EXPECT_EQ(decodeCommand(line), std::nullopt) << line;
    }
}

TEST(DecodeCommand, ReportsAnUnknownCommandOnItsMember) {
    auto decoded = commandFromJson(nlohmann::json::parse(R"({"command":"fly"})"));
    ASSERT_TRUE(std::holds_alternative<DecodingError>(decoded));
    EXPECT_EQ(std::get<DecodingError>(decoded).member, "command");
    EXPECT_EQ(std::get<DecodingError>(decoded).description, "An unknown command.");
}

TEST(DecodeCommand, SurvivesDeepNestingAndHugeLines) {
    const std::size_t depth = 2'000'000;
    std::string deep = R"({"command":"frontApp","id":"f","x":)" + std::string(depth, '[') +
                       std::string(depth, ']') + "}";
    EXPECT_THAT(decodeCommand(deep), Optional(Command{Command::frontApp{"f"}}));
    EXPECT_EQ(decodeCommand(std::string(depth, '[')), std::nullopt);
    EXPECT_EQ(decodeCommand(std::string(depth, '{')), std::nullopt);

    std::string text(8 << 20, 'x');
    EXPECT_THAT(decodeCommand(R"({"command":"paste","id":"big","text":")" + text + "\"}"),
                Optional(Command{Command::paste{"big", text}}));

    std::string manyMembers = "{";
    for (int i = 0; i < 200'000; ++i) {
        manyMembers += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    manyMembers += R"("command":"escape","watch":false})";
    EXPECT_THAT(decodeCommand(manyMembers), Optional(Command{Command::escape{false}}));
}

TEST(WireNames, RoundTripEveryCaseAndRejectOthers) {
    for (Shortcut s : allShortcuts) {
        EXPECT_EQ(fromWireName<Shortcut>(wireName(s)), s);
    }
    EXPECT_EQ(wireName(FieldStatus::notTextField), "notTextField");
    EXPECT_EQ(wireName(PasteResult::notRead), "notRead");
    EXPECT_EQ(fromWireName<FieldStatus>("NoFocus"), std::nullopt);
    EXPECT_EQ(fromWireName<KeyState>(""), std::nullopt);
    EXPECT_EQ(memberName(Event::Keys::protocol), "protocol");
    EXPECT_EQ(memberName(Command::Keys::processId), "processId");
}
