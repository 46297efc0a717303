#include "pluvo/core/FrontApp.hpp"

#include <glib.h>

namespace pluvo::core {

namespace {

std::string lowered(const char* text) {
    gchar* lower = g_utf8_strdown(text, -1);
    std::string result(lower);
    g_free(lower);
    return result;
}

} // namespace

std::optional<std::string> webHost(std::string_view address) {
    std::string text(address);
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) {
        return std::nullopt;
    }
    std::optional<std::string> host;
    const char* scheme = g_uri_get_scheme(uri);
    const char* name = g_uri_get_host(uri);
    if (scheme && name) {
        std::string lowerScheme = lowered(scheme);
        if (lowerScheme == "http" || lowerScheme == "https") {
            std::string lowerHost = lowered(name);
            if (!lowerHost.empty()) {
                host = std::move(lowerHost);
            }
        }
    }
    g_uri_unref(uri);
    return host;
}

std::optional<std::string> webPageAddress(const AccessibleElement& root, std::int64_t maxElements,
                                          const OutOfTime& outOfTime) {
    std::vector<const AccessibleElement*> queue{&root};
    std::vector<std::unique_ptr<AccessibleElement>> found; // owns every queued element but root
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(queue.size()) && i < maxElements; ++i) {
        if (outOfTime()) {
            return std::nullopt;
        }
        const AccessibleElement& element = *queue[static_cast<std::size_t>(i)];
        if (auto role = element.role(); role && *role == webAreaRole) {
            if (auto url = element.url()) {
                return url;
            }
        } else {
            for (auto& child : element.children()) {
                queue.push_back(child.get());
                found.push_back(std::move(child));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> siteHost(const std::optional<std::string>& document,
                                    const AccessibleElement* window, const OutOfTime& outOfTime) {
    if (document) {
        if (auto host = webHost(*document)) {
            return host;
        }
    }
    if (!window) {
        return std::nullopt;
    }
    auto address = webPageAddress(*window, siteElementBudget, outOfTime);
    if (!address) {
        return std::nullopt;
    }
    return webHost(*address);
}

} // namespace pluvo::core
