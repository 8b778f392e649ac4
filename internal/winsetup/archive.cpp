#include "winsetup/archive.h"

#include <algorithm>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"

namespace quorvane::winsetup {

namespace fs = std::filesystem;

namespace {

Error archiveError(std::string_view what) { return Error("payload archive: " + std::string(what)); }

std::uint64_t readLE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void appendLE64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::optional<std::uint64_t> parseU64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

class archiveTree final : public Tree {
 public:
  archiveTree(fs::path program, std::vector<ArchiveEntry> entries) : program_(std::move(program)) {
    for (auto& e : entries) files_.emplace(e.Path, std::move(e));
  }

  EntryKind Kind(std::string_view path) const override {
    if (files_.contains(std::string(path))) return EntryKind::File;
    std::string dir(path);
    while (dir.ends_with('/')) dir.pop_back();
    dir += '/';
    auto it = files_.lower_bound(dir);
    if (it != files_.end() && it->first.starts_with(dir)) return EntryKind::Folder;
    return EntryKind::Missing;
  }

  Result<ReaderPtr> Open(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) {
      const char* why = Kind(path) == EntryKind::Folder ? "is a folder" : "file does not exist";
      return Error(fmt::format("open {}: {}", path, why));
    }
    return openFileSection(program_, it->second.Offset, it->second.Length);
  }

 private:
  fs::path program_;
  std::map<std::string, ArchiveEntry, std::less<>> files_;
};

}  // namespace

Result<std::vector<ArchiveEntry>> parseTable(std::string_view table, std::uint64_t table_offset) {
  std::vector<ArchiveEntry> out;
  if (!table.empty() && !table.ends_with('\n')) return archiveError("table of contents without its last line end");
  std::size_t start = 0;
  while (start < table.size()) {
    const std::size_t nl = table.find('\n', start);
    const std::string_view line = table.substr(start, nl - start);
    start = nl + 1;
    const auto a = line.find(' ');
    const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) return archiveError("table of contents line " + base::Quote(line));
    auto off = parseU64(line.substr(0, a));
    auto len = parseU64(line.substr(a + 1, b - a - 1));
    const std::string_view path = line.substr(b + 1);
    if (!off || !len) return archiveError("table of contents line " + base::Quote(line));
    if (*off > table_offset || *len > table_offset - *off) {
      return archiveError(fmt::format("{} lies outside the stored files", base::Quote(path)));
    }
    if (!path.starts_with("payload/") || path.size() == 8 || path.find('\0') != std::string_view::npos) {
      return archiveError(fmt::format("path {} outside payload/", base::Quote(path)));
    }
    out.push_back({std::string(path), *off, *len});
  }
  std::vector<const ArchiveEntry*> order;
  for (const auto& e : out) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](auto* x, auto* y) { return x->Offset < y->Offset; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i]->Offset < order[i - 1]->Offset + order[i - 1]->Length) {
      return archiveError(fmt::format("{} overlaps {}", base::Quote(order[i]->Path), base::Quote(order[i - 1]->Path)));
    }
  }
  std::vector<std::string_view> names;
  for (const auto& e : out) names.push_back(e.Path);
  std::sort(names.begin(), names.end());
  if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end()) {
    return archiveError(fmt::format("{} stored twice", base::Quote(*dup)));
  }
  return out;
}

std::string encodeTable(const std::vector<ArchiveEntry>& entries, std::uint64_t table_offset) {
  std::string out;
  for (const auto& e : entries) out += fmt::format("{} {} {}\n", e.Offset, e.Length, e.Path);
  const std::uint64_t length = out.size();
  out += kArchiveMarker;
  appendLE64(out, table_offset);
  appendLE64(out, length);
  return out;
}

Result<std::shared_ptr<const Tree>> OpenArchive(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return Error("open " + base::UTF8Of(program) + ": cannot open the file");
  std::error_code ec;
  const std::uint64_t size = fs::file_size(program, ec);
  if (ec) return Error("open " + base::UTF8Of(program) + ": " + ec.message());
  if (size < kTrailerBytes) return std::shared_ptr<const Tree>();
  char trailer[kTrailerBytes];
  in.seekg(static_cast<std::streamoff>(size - kTrailerBytes));
  in.read(trailer, kTrailerBytes);
  if (in.gcount() != static_cast<std::streamsize>(kTrailerBytes)) return archiveError("cannot read the trailer");
  if (std::string_view(trailer, kArchiveMarker.size()) != kArchiveMarker) return std::shared_ptr<const Tree>();
  const std::uint64_t table_offset = readLE64(trailer + 16);
  const std::uint64_t table_length = readLE64(trailer + 24);
  const std::uint64_t end = size - kTrailerBytes;
  if (table_length > kMaxTableBytes || table_offset > end || table_length != end - table_offset) {
    return archiveError("the trailer points outside the file");
  }
  std::string table(static_cast<std::size_t>(table_length), '\0');
  in.seekg(static_cast<std::streamoff>(table_offset));
  in.read(table.data(), static_cast<std::streamsize>(table.size()));
  if (in.gcount() != static_cast<std::streamsize>(table.size())) return archiveError("cannot read the table of contents");
  QV_ASSIGN_OR_RETURN(auto entries, parseTable(table, table_offset));
  return std::shared_ptr<const Tree>(std::make_shared<archiveTree>(program, std::move(entries)));
}

}  // namespace quorvane::winsetup
