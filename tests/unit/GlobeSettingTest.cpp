#include "pluvo/core/GlobeSetting.hpp"

#include "pluvo/core/Files.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace pluvo::core;
namespace fs = std::filesystem;

namespace {

// The desktop's Fn action as the tests control it. Putting an action in force makes it an
// explicit choice, as it does on the real system.
struct FakeFnAction : FnAction {
    std::int32_t action = 2;
    bool chosen = true;
    std::vector<std::string> calls;
    std::function<void()> onSet;

    std::int32_t current() override {
        calls.push_back("current");
        return action;
    }
    void set(std::int32_t value) override {
        calls.push_back("set " + std::to_string(value));
        if (onSet) {
            onSet();
        }
        action = value;
        chosen = true;
    }
    bool isChosen() override {
        calls.push_back("isChosen");
        return chosen;
    }
    void forgetChoice() override {
        calls.push_back("forgetChoice");
        chosen = false;
    }
};

struct Logged {
    LogLevel level;
    std::string message;
    bool operator==(const Logged&) const = default;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class GlobeSettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "globe-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        file = dir / "globe-setting.json";
        fn = std::make_shared<FakeFnAction>();
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<GlobeSetting> make(std::optional<fs::path> at) {
        return std::make_unique<GlobeSetting>(fn, at, [this](LogLevel level, std::string_view m) {
            logged.push_back({level, std::string(m)});
        });
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir, file;
    std::shared_ptr<FakeFnAction> fn;
    std::vector<Logged> logged;
};

const Logged onHold{LogLevel::info, std::string(onHoldMessage)};
const Logged back{LogLevel::info, std::string(backMessage)};
const Logged notSaved{LogLevel::warn, std::string(notSavedMessage)};
const Logged noAction{LogLevel::warn, std::string(noFnActionMessage)};

} // namespace

TEST_F(GlobeSettingTest, HoldWritesTheFileFirstThenRelease) {
    fn->onSet = [this] {
        if (fn->action != 0) {
            EXPECT_EQ(slurp(file), R"({"action":2,"wasChosen":true})") << "saved before the change";
        }
    };
    auto globe = make(file);
    EXPECT_TRUE(fn->calls.empty()) << "a missing file is not read as a hold";
    globe->hold();
    EXPECT_TRUE(globe->isHeld());
    EXPECT_EQ(slurp(file), R"({"action":2,"wasChosen":true})");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"globe-setting.json"}) << "no temporary left";
    EXPECT_EQ(fn->action, 0);
    EXPECT_EQ(fn->calls, (std::vector<std::string>{"current", "isChosen", "set 0"}));
    EXPECT_EQ(logged, std::vector<Logged>{onHold});

    fn->calls.clear();
    globe->hold();
    EXPECT_TRUE(fn->calls.empty());
    EXPECT_EQ(logged.size(), 1u);

    globe->release();
    EXPECT_FALSE(globe->isHeld());
    EXPECT_EQ(fn->calls, (std::vector<std::string>{"current", "set 2"}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(logged, (std::vector<Logged>{onHold, back}));

    fn->calls.clear();
    globe->release();
    EXPECT_TRUE(fn->calls.empty());
    EXPECT_EQ(logged.size(), 2u);
}

TEST_F(GlobeSettingTest, ReleaseForgetsAChoiceTheUserNeverMade) {
    fn->chosen = false;
    auto globe = make(file);
    globe->hold();
    EXPECT_EQ(slurp(file), R"({"action":2,"wasChosen":false})");
    fn->calls.clear();
    globe->release();
    EXPECT_EQ(fn->calls, (std::vector<std::string>{"current", "set 2", "forgetChoice"}));
    EXPECT_FALSE(fn->chosen);
}

TEST_F(GlobeSettingTest, ReleaseKeepsAnActionChosenDuringTheHold) {
    auto globe = make(file);
    globe->hold();
    fn->action = 3;
    fn->calls.clear();
    globe->release();
    EXPECT_EQ(fn->calls, std::vector<std::string>{"current"});
    EXPECT_EQ(fn->action, 3);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(globe->isHeld());
    EXPECT_EQ(logged, std::vector<Logged>{onHold});
}

TEST_F(GlobeSettingTest, NothingToHoldWhenTheActionDoesNothing) {
    fn->action = 0;
    auto globe = make(file);
    globe->hold();
    EXPECT_FALSE(globe->isHeld());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(logged.empty());
    globe->release();
    EXPECT_EQ(fn->calls, std::vector<std::string>{"current"});
}

TEST_F(GlobeSettingTest, AnActionIsNeverChangedWithoutItsOldValueOnDisk) {
    const std::vector<std::optional<fs::path>> places = {
        std::nullopt,                           // no state directory named
        dir / "missing" / "globe-setting.json", // a directory that does not exist
        dir / "plain" / "globe-setting.json",   // a "directory" that is a file
        dir / "taken",                          // a directory where the file should be
    };
    put(dir / "plain", "x");
    fs::create_directory(dir / "taken");
    for (const auto& place : places) {
        logged.clear();
        fn->calls.clear();
        auto globe = make(place);
        globe->hold();
        EXPECT_FALSE(globe->isHeld());
        EXPECT_EQ(fn->action, 2);
        EXPECT_EQ(logged, std::vector<Logged>{notSaved});
        EXPECT_EQ(std::count(fn->calls.begin(), fn->calls.end(), "set 0"), 0);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"plain", "taken"})) << "no temporary left";
}

TEST_F(GlobeSettingTest, WithoutAccessToTheActionHoldWarnsEveryTime) {
    put(file, R"({"action":2,"wasChosen":true})");
    GlobeSetting globe(nullptr, file, [this](LogLevel level, std::string_view m) {
        logged.push_back({level, std::string(m)});
    });
    globe.hold();
    globe.hold();
    globe.release();
    EXPECT_FALSE(globe.isHeld());
    EXPECT_EQ(logged, (std::vector<Logged>{noAction, noAction}));
    EXPECT_TRUE(fs::exists(file)) << "nothing is recovered or removed without access";
}

TEST_F(GlobeSettingTest, ConstructionTakesOverOrClearsALeftHold) {
    // A valid file while the action still does nothing: the hold is taken over silently.
    put(file, R"({"wasChosen":false,"extra":[1],"action":5})");
    fn->action = 0;
    auto globe = make(file);
    EXPECT_TRUE(globe->isHeld());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(logged.empty());
    globe->hold();
    EXPECT_TRUE(logged.empty());
    globe->release();
    EXPECT_EQ(fn->action, 5);
    EXPECT_FALSE(fn->chosen);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(logged, std::vector<Logged>{back});

    // A valid file while another action is in force: stale, removed.
    put(file, R"({"action":5,"wasChosen":true})");
    fn->action = 1;
    logged.clear();
    auto stale = make(file);
    EXPECT_FALSE(stale->isHeld());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(logged.empty());
}

TEST_F(GlobeSettingTest, ConstructionRemovesAFileThatIsNoRecord) {
    fn->action = 0;
    const std::string huge = R"({"action":1,"wasChosen":true,"pad":")" +
                             std::string(GlobeSetting::maxFileBytes, 'x') + "\"}";
    const std::vector<std::string> contents = {
        "",
        "not json",
        R"({"action":2})",
        R"({"wasChosen":true})",
        R"({"action":"2","wasChosen":true})",
        R"({"action":2.5,"wasChosen":true})",
        R"({"action":2,"wasChosen":1})",
        R"({"action":null,"wasChosen":true})",
        R"({"action":2147483648,"wasChosen":true})",
        R"({"action":-2147483649,"wasChosen":true})",
        R"({"action":18446744073709551615,"wasChosen":true})",
        R"([{"action":2,"wasChosen":true}])",
        R"({"action":2,"wasChosen":true}{})",
        "{\"action\":2,\"wasChosen\":true,\"x\":\"\xff\"}",
        std::string(100000, '['),
        huge,
    };
    for (const std::string& content : contents) {
        put(file, content);
        auto globe = make(file);
        EXPECT_FALSE(globe->isHeld()) << content.substr(0, 60);
        EXPECT_FALSE(fs::exists(file)) << content.substr(0, 60);
    }
    EXPECT_TRUE(logged.empty());
}

TEST(RememberedFile, DecodesEveryValidForm) {
    struct Case {
        std::string bytes;
        GlobeSetting::Remembered record;
    } cases[] = {
        {R"({"action":2,"wasChosen":true})", {2, true}},
        {" {\n \"wasChosen\" : false , \"action\" : -7 }\n", {-7, false}},
        {R"({"action":-2147483648,"wasChosen":true})", {INT32_MIN, true}},
        {R"({"action":2147483647,"wasChosen":false,"more":{"a":null}})", {INT32_MAX, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeRemembered(c.bytes), c.record) << c.bytes;
        EXPECT_EQ(decodeRemembered(encodeRemembered(c.record)), c.record);
    }
    EXPECT_EQ(encodeRemembered({-3, false}), R"({"action":-3,"wasChosen":false})");
}

TEST_F(GlobeSettingTest, NothingPlantedBesideTheFileIsFollowedOrOverwritten) {
    const fs::path target = dir / "target";
    put(target, "keep");
    const fs::path link = dir / ".tmp-link", plain = dir / ".tmp-plain";
    fs::create_symlink(target, link);
    put(plain, "mine");
    EXPECT_EQ(replaceFileThrough(link, file, "new"), TemporaryWrite::nameTaken);
    EXPECT_EQ(replaceFileThrough(plain, file, "new"), TemporaryWrite::nameTaken);
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(slurp(plain), "mine");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(file));

    // A symbolic link at the file's own name is replaced, never written through.
    fs::create_symlink(target, file);
    auto globe = make(file);
    EXPECT_FALSE(globe->isHeld());
    globe->hold();
    EXPECT_TRUE(globe->isHeld());
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(slurp(file), R"({"action":2,"wasChosen":true})");
}

TEST_F(GlobeSettingTest, ConstructionLeavesWhatItCannotReadAlone) {
    // A pipe would block a plain reader; a directory cannot be read as a file.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    fn->action = 0;
    auto globe = make(file);
    EXPECT_FALSE(globe->isHeld());
    EXPECT_TRUE(fs::is_fifo(file));
    fs::remove(file);
    fs::create_directory(file);
    auto again = make(file);
    EXPECT_FALSE(again->isHeld());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(logged.empty());
}
