#pragma once

// The configuration trailer of agent setup packages: the agent program,
// then the configuration text, its length as 8 bytes big-endian, and a
// 16-byte marker. The server writes it; the agent's setup reads it back.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::agentsetup {

inline constexpr std::size_t kMaxConfigBytes = 65536;
// Length field plus marker.
inline constexpr std::size_t kTrailerBytes = 24;
// A reader never needs more than this many bytes from the end of a file.
inline constexpr std::size_t kMaxTrailerWindow = kMaxConfigBytes + kTrailerBytes;
// One zero byte and "QUORVANE-CFG-v1".
inline constexpr std::string_view kMarker{"\0QUORVANE-CFG-v1", 16};

// The setup package: program, config, its length, the marker, in one new
// buffer of exactly that size. A config of 0 or more than 65,536 bytes is
// refused with "configuration of N bytes, want 1 to 65536".
Result<std::string> Append(std::string_view program, std::string_view config);

// The configuration carried at the end of data; nullopt when data carries
// no trailer (shorter than 24 bytes, or not ending in the marker). A marker
// with a length field of 0, above 65,536 or beyond the bytes before it is
// "setup package: damaged configuration trailer".
Result<std::optional<std::string>> Extract(std::string_view data);

// Extract over the last 65,560 bytes of the file (all of it when shorter).
// Errors opening or reading the file are returned as they occur.
Result<std::optional<std::string>> ExtractFromFile(const std::filesystem::path& path);

}  // namespace quorvane::agentsetup
