#include "pluvo/core/desktop/Windows.hpp"

namespace pluvo::core {

std::optional<FrontWindow> WindowChain::frontWindow() {
    for (WindowSource* source : sources_) {
        if (auto window = source->frontWindow()) {
            return window;
        }
    }
    return std::nullopt;
}

} // namespace pluvo::core
