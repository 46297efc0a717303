// Opt-in diagnostics: with PLUVO_HELPER_DIAGNOSTICS naming a file, the helper appends one line
// per decision to it (which backend serves each job and why, why a permission is false, each
// paste's timeline, the path and time of each field and front-app reading). Off by default,
// never on standard error, and never the dictated text, clipboard contents or which keys were
// pressed: callers pass only facts about the desktop, counts, sizes and times.
#pragma once

#include "Handles.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace pluvo::helper {

inline constexpr const char* diagnosticsVariable = "PLUVO_HELPER_DIAGNOSTICS";

class Diagnostics {
public:
    // The file that PLUVO_HELPER_DIAGNOSTICS names, opened to append (created with mode 0600);
    // null when the variable is unset or the file cannot be opened.
    static std::unique_ptr<Diagnostics> fromEnvironment();
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Appends "+SECONDS TOPIC: TEXT" as one line; seconds since the helper started.
    void note(std::string_view topic, std::string_view text);

private:
    Diagnostics(UniqueFd fd, double start) : fd_(std::move(fd)), start_(start) {}
    UniqueFd fd_;
    double start_;
};

} // namespace pluvo::helper
