#include "winsetup/setup_build.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "winsetup/archive.h"
#include "winsetup/payload.h"
#include "winsetup/reader.h"

namespace quorvane::winsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 18> kShippedOrder{
    "LICENSE",
    "THIRD-PARTY-NOTICES.md",
    "config.example.yaml",
    "quorvane-setup-notices.txt",
    "data/agent-bin/windows-amd64/quorvane-agent.exe",
    "data/agent-bin/windows-amd64/quorvane-agent.exe.version",
    "data/agent-bin/windows-arm64/quorvane-agent.exe",
    "data/agent-bin/windows-arm64/quorvane-agent.exe.version",
    "data/agent-bin/windows-386/quorvane-agent.exe",
    "data/agent-bin/windows-386/quorvane-agent.exe.version",
    "data/agent-bin/linux-amd64/quorvane-agent",
    "data/agent-bin/linux-amd64/quorvane-agent.version",
    "data/agent-bin/linux-arm64/quorvane-agent",
    "data/agent-bin/linux-arm64/quorvane-agent.version",
    "data/agent-bin/linux-arm/quorvane-agent",
    "data/agent-bin/linux-arm/quorvane-agent.version",
    "data/agent-bin/linux-386/quorvane-agent",
    "data/agent-bin/linux-386/quorvane-agent.version",
};

std::size_t rankOf(std::string_view name) {
  if (name == kServerName) return 0;
  for (std::size_t i = 0; i < kShippedOrder.size(); ++i) {
    if (kShippedOrder[i] == name) return i + 1;
  }
  return kShippedOrder.size() + 1;
}

// A reader over text held in memory (version.txt and manifest.txt).
class textReader final : public Reader {
 public:
  explicit textReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  Result<void> Close() override { return Ok(); }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The names of all files under folder, slash-separated.
Result<std::vector<std::string>> namesUnder(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return Error("list " + base::UTF8Of(folder) + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error("list " + base::UTF8Of(folder) + ": " + ec.message());
    if (it->is_directory()) continue;
    if (!it->is_regular_file()) return Error(base::UTF8Of(it->path()) + ": not a regular file");
    const std::u8string name = it->path().lexically_relative(folder).generic_u8string();
    names.emplace_back(name.begin(), name.end());
  }
  if (ec) return Error("list " + base::UTF8Of(folder) + ": " + ec.message());
  return names;
}

// Appends the stored files, the table and the trailer to out.
class archiveWriter {
 public:
  archiveWriter(std::ofstream& out, std::uint64_t at) : out_(out), at_(at) {}

  Result<void> Add(const std::string& path, Reader& src, bool compress) {
    const std::uint64_t start = at_;
    auto sink = [&](std::span<const char> piece) -> Result<void> {
      out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!out_) return Error("write: cannot write the output");
      at_ += piece.size();
      return Ok();
    };
    if (compress) {
      QV_RETURN_IF_ERROR(gzipCopy(src, sink));
    } else {
      QV_RETURN_IF_ERROR(copyAll(src, sink));
    }
    entries_.push_back({path, start, at_ - start});
    return Ok();
  }

  Result<void> Finish() {
    const std::string tail = encodeTable(entries_, at_);
    out_.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!out_) return Error("write: cannot write the output");
    return Ok();
  }

 private:
  std::ofstream& out_;
  std::uint64_t at_;
  std::vector<ArchiveEntry> entries_;
};

Result<void> writeInto(const SetupBuildInput& in, const fs::path& tmp) {
  auto [ver, ok] = ParseVer(in.Version);
  if (!ok || base::TrimSpace(in.Version) != in.Version) {
    return Error("version " + base::Quote(in.Version) + " is no version");
  }
  QV_ASSIGN_OR_RETURN(auto names, namesUnder(in.Files));
  for (const auto& n : names) {
    if (n == "version.txt" || n == "manifest.txt" || !validName(n) ||
        n.find_first_of(" \t\n\r\v\f") != std::string::npos) {
      return Error(fmt::format("{}: not a name the installer can carry", base::Quote(n)));
    }
  }
  if (std::find(names.begin(), names.end(), kServerName) == names.end()) {
    return Error(fmt::format("{} has no {}", base::UTF8Of(in.Files), kServerName));
  }
  names = manifestOrder(std::move(names));
  std::string manifest;
  for (const auto& n : names) {
    QV_ASSIGN_OR_RETURN(ReaderPtr r, openWholeFile(in.Files / base::PathFromUTF8(n)));
    auto sum = sha256Of(*r);
    (void)r->Close();
    if (!sum) return Wrap(n, sum.error());
    manifest += *sum + "  " + n + "\n";
  }

  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return Error("create " + base::UTF8Of(tmp));
  QV_ASSIGN_OR_RETURN(ReaderPtr prog, openWholeFile(in.Installer));
  std::uint64_t at = 0;
  auto copied = copyAll(*prog, [&](std::span<const char> piece) -> Result<void> {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    at += piece.size();
    return out ? Ok() : Result<void>(Error("write: cannot write the output"));
  });
  (void)prog->Close();
  if (!copied) return Wrap("installer", copied.error());
  archiveWriter archive(out, at);
  textReader version(in.Version + "\n");
  QV_RETURN_IF_ERROR(archive.Add("payload/version.txt", version, false));
  textReader list(manifest);
  QV_RETURN_IF_ERROR(archive.Add("payload/manifest.txt", list, false));
  for (const auto& n : names) {
    QV_ASSIGN_OR_RETURN(ReaderPtr r, openWholeFile(in.Files / base::PathFromUTF8(n)));
    const bool packed = storedCompressed(n);
    auto added = archive.Add("payload/" + n + (packed ? ".gz" : ""), *r, packed);
    (void)r->Close();
    if (!added) return Wrap(n, added.error());
  }
  QV_RETURN_IF_ERROR(archive.Finish());
  out.flush();
  out.close();
  if (!out) return Error("write " + base::UTF8Of(tmp));
  return Ok();
}

}  // namespace

std::vector<std::string> manifestOrder(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const auto ra = rankOf(a), rb = rankOf(b);
    if (ra != rb) return ra < rb;
    return a < b;
  });
  return names;
}

bool storedCompressed(std::string_view name) {
  if (base::ToLowerASCII(name).ends_with(".exe")) return true;
  return name == "quorvane-agent" || name.ends_with("/quorvane-agent");
}

Result<void> BuildSetup(const SetupBuildInput& in) {
  fs::path tmp = in.Out;
  tmp += ".tmp-build";
  auto written = writeInto(in, tmp);
  std::error_code ec;
  if (!written) {
    fs::remove(tmp, ec);
    return written.error();
  }
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec, ec);
  fs::rename(tmp, in.Out, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error("rename " + base::UTF8Of(tmp) + ": " + ec.message());
  }
  return Ok();
}

}  // namespace quorvane::winsetup
