#pragma once

// A payload tree read from a folder on the disk, for tests that lay out
// edge cases (a name that is a folder, plain beside .gz) file by file.

#include <filesystem>
#include <memory>

#include "winsetup/payload.h"

namespace quorvane::winsetup::testing {

class DirTree final : public Tree {
 public:
  explicit DirTree(std::filesystem::path root) : root_(std::move(root)) {}
  EntryKind Kind(std::string_view path) const override;
  Result<ReaderPtr> Open(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

// Writes a file (and its folders) under root.
void WriteTestFile(const std::filesystem::path& path, std::string_view content);
// The whole content of a file on the disk (empty when it cannot be read).
std::string ReadFileForTest(const std::filesystem::path& path);
// The whole content of a reader, closing it; fails the test on errors.
std::string ReadAllForTest(ReaderPtr r);
// gzip of text as one member, made by this package's compressor.
std::string GzipForTest(std::string_view text);

}  // namespace quorvane::winsetup::testing
