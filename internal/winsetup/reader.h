#pragma once

// Streams of bytes the installer copies: payload files, gzip members and
// files on the disk, read piece by piece and never held whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace quorvane::winsetup {

// A stream of bytes with a close operation. Not thread-safe.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes and returns how many; 0 only at the end.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Releases what the reader holds; reports what went wrong doing so.
  virtual Result<void> Close() = 0;
};

using ReaderPtr = std::unique_ptr<Reader>;

// Opens length bytes of a file from offset on; the file is opened now and
// read as the reader is read.
Result<ReaderPtr> openFileSection(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);
// Opens a whole file.
Result<ReaderPtr> openWholeFile(const std::filesystem::path& path);

// A gzip (RFC 1952) decompressor over src, which it owns and closes. The
// header is read now: a damaged header fails here (src is then closed); a
// damaged body, checksum or length fails the Read that meets it.
Result<ReaderPtr> newGzipReader(ReaderPtr src);

// Compresses everything in src as one gzip member onto sink, which receives
// the compressed bytes in pieces; returns the number of uncompressed bytes.
Result<std::uint64_t> gzipCopy(Reader& src, const std::function<Result<void>(std::span<const char>)>& sink);

// Reads src to its end, each piece handed to sink.
Result<std::uint64_t> copyAll(Reader& src, const std::function<Result<void>(std::span<const char>)>& sink);

// One error for two: the first's text, a line feed, the second's. It unwraps
// to the first.
Error joinErrors(const Error& first, const Error& second);

}  // namespace quorvane::winsetup
