// The guard of the Fn (Globe) key's own action: while Fn is the push-to-talk key, the action is
// put on hold (set to do nothing) and later put back. The saved action also goes to a small
// remembered file, so that a later helper can still put it back after a crash.
#pragma once

#include "pluvo/core/Messages.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo::core {

// Access to the desktop's action for the Fn key.
class FnAction {
public:
    virtual ~FnAction() = default;
    // The action in force now.
    virtual std::int32_t current() = 0;
    // Puts the given action in force.
    virtual void set(std::int32_t action) = 0;
    // Whether the user has an explicit value for the action, as opposed to the default.
    virtual bool isChosen() = 0;
    // Removes the user's explicit value, so that the default applies again.
    virtual void forgetChoice() = 0;
};

class GlobeSetting {
public:
    static constexpr std::int32_t doNothing = 0;

    // What the remembered file holds: the user's action before the hold, and whether it was
    // an explicit choice.
    struct Remembered {
        std::int32_t action = 0;
        bool wasChosen = false;
        bool operator==(const Remembered&) const = default;
    };

    using Log = std::function<void(LogLevel, std::string_view)>;

    // Takes over a hold left in `file` by an earlier helper when the action still does
    // nothing; removes a file that is stale or cannot be read as a record. Logs nothing.
    GlobeSetting(std::shared_ptr<FnAction> action, std::optional<std::filesystem::path> file,
                 Log log);

    GlobeSetting(const GlobeSetting&) = delete;
    GlobeSetting& operator=(const GlobeSetting&) = delete;

    // Puts the action on hold, if it can and it is not on hold already. The action is
    // changed only once its old value is on disk.
    void hold();
    // Ends the hold, if there is one, and puts the saved action back unless someone chose
    // another action meanwhile.
    void release();
    bool isHeld() const { return held_.has_value(); }

    // The file's name in a state directory.
    static constexpr std::string_view fileName = "globe-setting.json";
    // A remembered file larger than this is not a record.
    static constexpr std::size_t maxFileBytes = std::size_t{64} * 1024;

private:
    void recover();
    void removeFile() const;

    std::shared_ptr<FnAction> action_;
    std::optional<std::filesystem::path> file_;
    Log log_;
    std::optional<Remembered> held_;
};

// The remembered file's bytes: compact JSON, "action" first, no line end.
std::string encodeRemembered(const GlobeSetting::Remembered& record);

// A record from a remembered file's bytes: a JSON object with an integer "action" in the
// signed 32-bit range and a boolean "wasChosen", in either order; further members are
// ignored. None for anything else.
std::optional<GlobeSetting::Remembered> decodeRemembered(std::string_view bytes);

inline constexpr std::string_view noFnActionMessage =
    "macOS does not offer a way to put the Fn action on hold.";
inline constexpr std::string_view notSavedMessage =
    "The Fn action of macOS was left alone: its old value could not be saved.";
inline constexpr std::string_view onHoldMessage = "The Fn action of macOS is on hold.";
inline constexpr std::string_view backMessage = "The Fn action of macOS is back.";

} // namespace pluvo::core
