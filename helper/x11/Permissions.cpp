#include "Permissions.hpp"

#include "XConnection.hpp"

#include <xcb/xinput.h>
#include <xcb/xtest.h>

namespace pluvo::helper::x11 {

bool canListen(XConnection* x) {
    if (!x || !x->usable()) {
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x->raw(), &xcb_input_id);
    if (!extension || !extension->present) {
        return false;
    }
    auto version = reply(xcb_input_xi_query_version_reply, x->raw(),
                         xcb_input_xi_query_version(x->raw(), 2, 2));
    return version && version->major_version >= 2;
}

bool canPost(XConnection* x) {
    if (!x || !x->usable()) {
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x->raw(), &xcb_test_id);
    if (!extension || !extension->present) {
        return false;
    }
    auto version =
        reply(xcb_test_get_version_reply, x->raw(), xcb_test_get_version(x->raw(), 2, 2));
    return static_cast<bool>(version);
}

} // namespace pluvo::helper::x11
