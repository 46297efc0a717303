#include "TextForms.hpp"

#include <glib.h>

namespace pluvo::helper::clipboard {

std::string latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.push_back('?');
            ++p;
            continue;
        }
        out.push_back(c <= 0xff ? static_cast<char>(c) : '?');
        p = g_utf8_next_char(p);
    }
    return out;
}

} // namespace pluvo::helper::clipboard
