// An element of an application's window, seen through AT-SPI as the site rules expect it.
#pragma once

#include "Atspi.hpp"
#include "pluvo/core/FrontApp.hpp"

namespace pluvo::helper::atspi {

class WindowPart : public core::AccessibleElement {
public:
    // `timeoutMs` bounds the calls on this element; its children get `childTimeoutMs`.
    // `outOfTime` is the reading's time test: children are not fetched past it, since none
    // of them would be visited.
    WindowPart(Element element, Calls& calls, int timeoutMs, const core::OutOfTime& outOfTime)
        : element_(std::move(element)), calls_(&calls), timeoutMs_(timeoutMs),
          outOfTime_(&outOfTime) {}

    std::optional<std::string> role() const override;
    // The address of a document that is on screen; a browser's background tabs keep their
    // documents, hidden, and show no address.
    std::optional<std::string> url() const override;
    // At most as many children as a reading can visit.
    std::vector<std::unique_ptr<core::AccessibleElement>> children() const override;

private:
    Element element_;
    Calls* calls_;
    int timeoutMs_;
    const core::OutOfTime* outOfTime_;
};

// What the toolkit's own search found for the first web area of a window.
struct WebPageSearch {
    // False when the toolkit cannot search (then the window is walked instead).
    bool answered = false;
    std::optional<std::string> address;
};

// The address of the first web area in `window` that shows one (breadth first, the rules'
// order), found with one search of the toolkit (`Collection`) for the web areas on screen
// instead of a walk that asks each element. `deadline` (on the helper's clock) bounds the
// search.
WebPageSearch findWebPage(const Element& window, Calls& calls, double deadline);

// The address of the outermost web area of `window` that holds `focused`, or none: the focus
// is outside every web area or outside the window, or the way up cannot be told before
// `deadline`. A browser that has just switched tabs can still show the old tab's page as on
// screen beside the new one; the page the user types in is the one in front.
std::optional<std::string> focusedWebPage(const Element& window, const Element& focused,
                                          Calls& calls, double deadline);

// The address of the document an element holds (AT-SPI document attribute "DocURL", or
// "URI"), or none.
std::optional<std::string> documentAddress(const Element& element, int timeoutMs, Calls& calls);

} // namespace pluvo::helper::atspi
