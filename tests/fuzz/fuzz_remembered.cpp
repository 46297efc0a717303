// Any bytes in a remembered file: decoding gives a record or none, never crashes, and a
// record survives being written and read again.
#include "pluvo/core/GlobeSetting.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto record = pluvo::core::decodeRemembered(bytes);
    if (record) {
        auto again = pluvo::core::decodeRemembered(pluvo::core::encodeRemembered(*record));
        if (again != record) {
            std::abort();
        }
    }
    return 0;
}
