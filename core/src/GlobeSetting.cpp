#include "pluvo/core/GlobeSetting.hpp"

#include "pluvo/core/Files.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace pluvo::core {

using json = nlohmann::json;

std::string encodeRemembered(const GlobeSetting::Remembered& record) {
    // Object members come out in byte order of their names: "action", then "wasChosen".
    return json{{"action", record.action}, {"wasChosen", record.wasChosen}}.dump();
}

std::optional<GlobeSetting::Remembered> decodeRemembered(std::string_view bytes) {
    json value = json::parse(bytes, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto action = value.find("action");
    auto wasChosen = value.find("wasChosen");
    if (action == value.end() || wasChosen == value.end() || !wasChosen->is_boolean()) {
        return std::nullopt;
    }
    std::int64_t number = 0;
    if (action->is_number_unsigned()) {
        if (action->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return std::nullopt;
        }
        number = static_cast<std::int64_t>(action->get<std::uint64_t>());
    } else if (action->is_number_integer()) {
        number = action->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return GlobeSetting::Remembered{static_cast<std::int32_t>(number), wasChosen->get<bool>()};
}

GlobeSetting::GlobeSetting(std::shared_ptr<FnAction> action,
                           std::optional<std::filesystem::path> file, Log log)
    : action_(std::move(action)), file_(std::move(file)), log_(std::move(log)) {
    recover();
}

void GlobeSetting::hold() {
    if (held_) {
        return;
    }
    if (!action_) {
        log_(LogLevel::warn, noFnActionMessage);
        return;
    }
    const std::int32_t current = action_->current();
    if (current == doNothing) {
        return;
    }
    const Remembered record{current, action_->isChosen()};
    if (!file_ || !replaceFile(*file_, encodeRemembered(record))) {
        log_(LogLevel::warn, notSavedMessage);
        return;
    }
    held_ = record;
    action_->set(doNothing);
    log_(LogLevel::info, onHoldMessage);
}

void GlobeSetting::release() {
    if (!held_ || !action_) {
        return;
    }
    const Remembered saved = *held_;
    held_.reset();
    bool restored = false;
    if (action_->current() == doNothing) {
        action_->set(saved.action);
        if (!saved.wasChosen) {
            action_->forgetChoice();
        }
        restored = true;
    }
    removeFile();
    if (restored) {
        log_(LogLevel::info, backMessage);
    }
}

void GlobeSetting::recover() {
    if (!action_ || !file_) {
        return;
    }
    SmallFile file = readSmallFile(*file_, maxFileBytes);
    if (file.status == SmallFile::Status::missing || file.status == SmallFile::Status::unreadable) {
        return;
    }
    std::optional<Remembered> record;
    if (file.status == SmallFile::Status::read) {
        record = decodeRemembered(file.bytes);
    }
    if (!record) {
        removeFile();
        return;
    }
    if (action_->current() == doNothing) {
        held_ = record;
        return;
    }
    removeFile();
}

void GlobeSetting::removeFile() const {
    if (file_) {
        ::unlink(file_->c_str());
    }
}

} // namespace pluvo::core
