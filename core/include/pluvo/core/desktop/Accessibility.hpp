// The accessibility tree of the desktop's applications: the focused field of an application,
// the role of its focused element, and the web site its front window shows.
#pragma once

#include "pluvo/core/Messages.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pluvo::core {

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether the applications' trees can be read now.
    virtual bool available() = 0;

    // Asks the desktop to let applications show their trees; does not wait for it.
    virtual void askToEnable() = 0;

    // The focused element of the application of `processId`, read by the field rules. The
    // caller has made sure the application is in front. `limit`: the seconds from now that
    // the reading may take, whatever the application does.
    virtual FieldReading readField(std::int32_t processId, double limit) = 0;

    // The host of the web site the application's front window shows, or none; within `limit`
    // seconds from now.
    virtual std::optional<std::string> site(std::int32_t processId, double limit) = 0;

    // The accessible role of the focused element of the application of `processId`, in AT-SPI's
    // words ("terminal", "text", ...), or none. Asked before each paste: it answers at once
    // from what it knows where it can, and in any case within a small fraction of a second.
    virtual std::optional<std::string> focusedRole(std::int32_t processId) = 0;
};

} // namespace pluvo::core
