// The rules that name the web site a window shows: the host of the window's document address,
// or else of the first web area found in the window. They see the window only through
// `AccessibleElement`; the one outside service they use is GLib's URL parser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::core {

// Read-only view of one user-interface element in a window.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;

    virtual std::optional<std::string> role() const = 0;
    // The address the element shows.
    virtual std::optional<std::string> url() const = 0;
    // The element's children in its own order; empty when there are none.
    virtual std::vector<std::unique_ptr<AccessibleElement>> children() const = 0;
};

inline constexpr std::string_view webAreaRole = "AXWebArea";
// How many elements a site reading visits at most.
inline constexpr std::int64_t siteElementBudget = 300;

// Answers true once the time for a reading is spent.
using OutOfTime = std::function<bool()>;

// The lower-cased host of an "http" or "https" address (scheme in any case), else none.
std::optional<std::string> webHost(std::string_view address);

// The address of the first web area at or below `root`, breadth first, visiting at most
// `maxElements` elements and none once `outOfTime` answers true. A web area without an address
// is skipped together with everything below it.
std::optional<std::string> webPageAddress(const AccessibleElement& root, std::int64_t maxElements,
                                          const OutOfTime& outOfTime);

// The host of the site: from the document address when it is a web address, else from the
// first web area inside the window.
std::optional<std::string> siteHost(const std::optional<std::string>& document,
                                    const AccessibleElement* window, const OutOfTime& outOfTime);

} // namespace pluvo::core
