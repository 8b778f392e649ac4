#include "winsetup/tree_testing.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvane::winsetup::testing {

namespace fs = std::filesystem;

namespace {

class stringReader final : public Reader {
 public:
  explicit stringReader(std::string_view s) : s_(s) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }
  Result<void> Close() override { return Ok(); }

 private:
  std::string_view s_;
};

}  // namespace

EntryKind DirTree::Kind(std::string_view path) const {
  std::error_code ec;
  const auto st = fs::status(root_ / std::string(path), ec);
  if (st.type() == fs::file_type::regular) return EntryKind::File;
  if (st.type() == fs::file_type::directory) return EntryKind::Folder;
  return EntryKind::Missing;
}

Result<ReaderPtr> DirTree::Open(std::string_view path) const {
  if (Kind(path) != EntryKind::File) return Error("open " + std::string(path) + ": file does not exist");
  return openWholeFile(root_ / std::string(path));
}

void WriteTestFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFileForTest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadAllForTest(ReaderPtr r) {
  std::string out;
  auto copied = copyAll(*r, [&](std::span<const char> piece) -> Result<void> {
    out.append(piece.data(), piece.size());
    return Ok();
  });
  EXPECT_TRUE(copied) << copied.error().Message();
  auto closed = r->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
  return out;
}

std::string GzipForTest(std::string_view text) {
  stringReader src(text);
  std::string out;
  auto done = gzipCopy(src, [&](std::span<const char> piece) -> Result<void> {
    out.append(piece.data(), piece.size());
    return Ok();
  });
  EXPECT_TRUE(done);
  return out;
}

}  // namespace quorvane::winsetup::testing
