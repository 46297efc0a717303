// Small files written whole and at once, and read with a bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pluvo::core {

// Replaces `file` with `bytes` so that a reader sees the old file or the whole new one: the
// bytes go to a fresh temporary file beside it (mode 0600), are flushed to disk, and the
// temporary file is renamed into place. Nothing that already exists under a temporary name
// is followed or overwritten. False when the file could not be written; then it is unchanged.
bool replaceFile(const std::filesystem::path& file, std::string_view bytes);

enum class TemporaryWrite { written, nameTaken, failed };

// One attempt of `replaceFile` through the given temporary name: `nameTaken` when something
// (a file, a symbolic link) exists there already, which is left as it is.
TemporaryWrite replaceFileThrough(const std::filesystem::path& temporary,
                                  const std::filesystem::path& file, std::string_view bytes);

struct SmallFile {
    enum class Status { read, missing, unreadable, tooLarge } status;
    std::string bytes; // when read
};

// The bytes of a regular file of at most `maxBytes`. Never blocks on a pipe or device and
// stops reading as soon as the file proves longer than `maxBytes`.
SmallFile readSmallFile(const std::filesystem::path& file, std::size_t maxBytes);

} // namespace pluvo::core
