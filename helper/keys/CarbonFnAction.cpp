#include "CarbonFnAction.hpp"

#include <dlfcn.h>

namespace pluvo::helper::keys {

namespace {

template <class Fn> Fn lookUp(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

} // namespace

std::shared_ptr<CarbonFnAction> CarbonFnAction::make(const char* libraryPath) {
    void* library = dlopen(libraryPath, RTLD_LAZY);
    if (!library) {
        return nullptr;
    }
    auto get = lookUp<Get>(library, "TISGetFnUsageType");
    if (!get) {
        return nullptr;
    }
    auto update = lookUp<Update>(library, "TISUpdateFnUsageType");
    if (!update) {
        return nullptr;
    }
    std::shared_ptr<CarbonFnAction> action(new CarbonFnAction(get, update));
    action->synchronize_ = lookUp<Synchronize>(library, "PluvoPreferencesSynchronize");
    action->hasValue_ = lookUp<HasValue>(library, "PluvoPreferencesHasValue");
    action->removeValue_ = lookUp<RemoveValue>(library, "PluvoPreferencesRemoveValue");
    return action;
}

std::int32_t CarbonFnAction::current() {
    return get_();
}

void CarbonFnAction::set(std::int32_t action) {
    update_(action);
}

bool CarbonFnAction::isChosen() {
    if (synchronize_) {
        synchronize_(domain_.c_str());
    }
    return hasValue_ && hasValue_(key_.c_str(), domain_.c_str()) != 0;
}

void CarbonFnAction::forgetChoice() {
    if (removeValue_) {
        removeValue_(key_.c_str(), domain_.c_str());
    }
    if (synchronize_) {
        synchronize_(domain_.c_str());
    }
}

} // namespace pluvo::helper::keys
