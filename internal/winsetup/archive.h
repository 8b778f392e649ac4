#pragma once

// How the payload tree is stored: an archive appended to the installer's
// program file. The file ends with a trailer of 32 bytes, a fixed marker
// followed by the offset and the length of the table of contents (each 8
// bytes, little-endian); the table holds one line per stored file,
// "<offset> <length> <path>\n", offsets counted from the start of the file.
// Files are stored one after the other before the table.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winsetup/payload.h"

namespace quorvane::winsetup {

inline constexpr std::string_view kArchiveMarker = "quorvane-payload";  // 16 bytes
inline constexpr std::size_t kTrailerBytes = 32;
// A table of contents beyond this is damaged: the shipped one has 21 lines.
inline constexpr std::uint64_t kMaxTableBytes = 1 << 20;

// One stored file.
struct ArchiveEntry {
  std::string Path;  // "payload/quorvane-server.exe.gz"
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
};

// The payload tree appended to program, or null when the file ends without
// the marker (a build without payload). A trailer or table that points
// outside the file, entries that overlap, or paths outside "payload/" fail
// with "payload archive: …". Files are read from program as they are opened.
Result<std::shared_ptr<const Tree>> OpenArchive(const std::filesystem::path& program);

// Parses a table of contents against the offset where it starts (the end of
// the stored files).
Result<std::vector<ArchiveEntry>> parseTable(std::string_view table, std::uint64_t table_offset);

// The table and trailer for entries stored before table_offset.
std::string encodeTable(const std::vector<ArchiveEntry>& entries, std::uint64_t table_offset);

}  // namespace quorvane::winsetup
