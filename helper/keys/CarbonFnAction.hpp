// The desktop's action for the Fn key, reached through a library opened at run time. The
// library exports the two input-source functions
//
//     int32_t TISGetFnUsageType(void);
//     void TISUpdateFnUsageType(int32_t action);
//
// and may export a small preference store that tells whether the user chose the action:
//
//     int PluvoPreferencesSynchronize(const char* domain);                 // result unused
//     int PluvoPreferencesHasValue(const char* key, const char* domain);   // non-zero: a value
//     void PluvoPreferencesRemoveValue(const char* key, const char* domain);
//
// Without the store, the user never has a value of their own and forgetting does nothing.
#pragma once

#include "pluvo/core/GlobeSetting.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pluvo::helper::keys {

class CarbonFnAction final : public core::FnAction {
public:
    // The action of the library at `libraryPath`; none when the library or either of the
    // two functions is missing. The library stays loaded for the life of the process.
    static std::shared_ptr<CarbonFnAction> make(const char* libraryPath);

    std::int32_t current() override;
    void set(std::int32_t action) override;
    bool isChosen() override;
    void forgetChoice() override;

private:
    using Get = std::int32_t (*)();
    using Update = void (*)(std::int32_t);
    using Synchronize = int (*)(const char*);
    using HasValue = int (*)(const char*, const char*);
    using RemoveValue = void (*)(const char*, const char*);

    CarbonFnAction(Get get, Update update) : get_(get), update_(update) {}

    const std::string domain_ = "com.apple.HIToolbox";
    const std::string key_ = "AppleFnUsageType";
    Get get_;
    Update update_;
    Synchronize synchronize_ = nullptr;
    HasValue hasValue_ = nullptr;
    RemoveValue removeValue_ = nullptr;
};

} // namespace pluvo::helper::keys
