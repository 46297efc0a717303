#include "FrontClient.hpp"

#include "EwmhWindows.hpp"

#include <cstring>
#include <xcb/res.h>

namespace pluvo::helper::x11 {

bool canNameClients(XConnection& x) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.raw(), &xcb_res_id);
    if (!extension || !extension->present) {
        return false;
    }
    // Client ids came with version 1.2.
    auto version =
        reply(xcb_res_query_version_reply, x.raw(), xcb_res_query_version(x.raw(), 1, 2));
    return version && (version->server_major > 1 ||
                       (version->server_major == 1 && version->server_minor >= 2));
}

namespace {

xcb_res_query_client_ids_cookie_t askClient(XConnection& x, xcb_window_t window) {
    const xcb_res_client_id_spec_t specs[] = {{window, XCB_RES_CLIENT_ID_MASK_CLIENT_XID},
                                              {window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID}};
    return xcb_res_query_client_ids(x.raw(), 2, specs);
}

XClient answer(XConnection& x, xcb_res_query_client_ids_cookie_t cookie) {
    XClient client;
    auto ids = reply(xcb_res_query_client_ids_reply, x.raw(), cookie);
    if (!ids) {
        return client;
    }
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        const xcb_res_client_id_value_t& value = *it.data;
        if (value.spec.mask & XCB_RES_CLIENT_ID_MASK_CLIENT_XID) {
            client.base = value.spec.client;
        }
        if ((value.spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && value.length >= 4) {
            client.pid = *xcb_res_client_id_value_value(&value);
        }
    }
    return client;
}

} // namespace

std::optional<bool> sameApplication(const XClient& a, const XClient& b) {
    if (a.base && b.base && *a.base == *b.base) {
        return true;
    }
    if (a.pid && b.pid) {
        return *a.pid == *b.pid;
    }
    if (a.base && b.base) {
        return false;
    }
    return std::nullopt;
}

XClient clientOf(XConnection& x, xcb_window_t window) {
    if (window == XCB_NONE) {
        return {};
    }
    return answer(x, askClient(x, window));
}

std::optional<bool> watchesSelectionOwners(XConnection& x, const XClient& client) {
    if (!client.base) {
        return std::nullopt;
    }
    // The X server keeps each selection a client watches through XFixes as a resource of this
    // type, named so since XFixes 1.0.
    const xcb_atom_t type = x.atom("XFixesSelectionClient");
    auto resources = reply(xcb_res_query_client_resources_reply, x.raw(),
                           xcb_res_query_client_resources(x.raw(), *client.base));
    if (!resources || type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    for (auto it = xcb_res_query_client_resources_types_iterator(resources.get()); it.rem;
         xcb_res_type_next(&it)) {
        if (it.data->resource_type == type && it.data->count > 0) {
            return true;
        }
    }
    return false;
}

std::optional<bool> isFrontClient(XConnection& x, xcb_window_t window) {
    if (window == XCB_NONE) {
        return false;
    }
    return isFrontClient(x, window, activeWindowId(x));
}

std::optional<bool> isFrontClient(XConnection& x, xcb_window_t window,
                                  std::optional<xcb_window_t> front) {
    if (window == XCB_NONE || !front) {
        return std::nullopt;
    }
    auto frontCookie = askClient(x, *front);
    auto askingCookie = askClient(x, window);
    XClient frontClient = answer(x, frontCookie);
    XClient asking = answer(x, askingCookie);
    if (!asking.base && !asking.pid) {
        return false; // a window that is gone: its client cannot be the front application
    }
    return sameApplication(frontClient, asking);
}

std::optional<bool> isWindowManagerClient(XConnection& x, xcb_window_t window) {
    auto check = x.property(x.root(), x.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 4);
    if (window == XCB_NONE || !check || check->format != 32 || check->bytes.size() < 4) {
        return std::nullopt;
    }
    xcb_window_t manager;
    std::memcpy(&manager, check->bytes.data(), 4);
    auto managerCookie = askClient(x, manager);
    auto askingCookie = askClient(x, window);
    XClient managing = answer(x, managerCookie);
    XClient asking = answer(x, askingCookie);
    return sameApplication(managing, asking);
}

} // namespace pluvo::helper::x11
