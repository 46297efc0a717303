// Questions to a D-Bus bus daemon about the names on it, asked without starting anything and
// bounded by `timeoutMs`.
#pragma once

#include <cstdint>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <vector>

namespace pluvo::helper::apps {

// Every name on `bus`, unique and well-known; empty where the bus does not answer.
std::vector<std::string> busNames(GDBusConnection* bus, int timeoutMs);

// The process that owns `name` on `bus`; none where no process owns it or the bus does not
// answer.
std::optional<std::int32_t> ownerProcess(GDBusConnection* bus, const char* name, int timeoutMs);

} // namespace pluvo::helper::apps
