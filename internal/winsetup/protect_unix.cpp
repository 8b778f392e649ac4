#include "winsetup/protect.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/file.h"

namespace quorvane::winsetup {
namespace {

namespace fs = std::filesystem;

// Folders that other programs and users share; never narrowed.
constexpr std::array<std::string_view, 12> kSharedFolders = {"/tmp", "/var/tmp", "/var", "/var/lib", "/home", "/usr",
                                                            "/etc", "/opt", "/srv", "/root", "/run", "/mnt"};

fs::path Cleaned(const std::string& p) { return fs::path(p).lexically_normal(); }

// Whether a equals b or lies inside it.
bool AtOrWithin(const fs::path& a, const fs::path& b) {
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

bool SharedDataDir(const Layout& layout) {
  fs::path dir = Cleaned(layout.DataDir);
  std::string text = dir.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  if (dir.parent_path() == dir || text == "/") return true;
  for (auto shared : kSharedFolders) {
    if (text == shared) return true;
  }
  if (!layout.Config.empty() && AtOrWithin(Cleaned(layout.Config).parent_path(), dir)) return true;
  if (!layout.Exe.empty() && AtOrWithin(Cleaned(layout.Exe).parent_path(), dir)) return true;
  return false;
}

// Checks one entry and, with fix, makes it owner-only.
void ProtectEntry(const std::string& path, bool fix, ProtectReport& report) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) report.Errs.push_back(Error::Wrap(path, Error(base::ErrnoText(errno))));
    return;
  }
  report.Checked++;
  if (S_ISLNK(st.st_mode)) {
    report.Links.push_back(path);
    return;
  }
  if ((st.st_mode & 077) == 0) return;
  report.Open.push_back({.Path = path, .Who = "group and others"});
  if (!fix) return;
  if (auto r = winacl::Private(path); !r) {
    report.Errs.push_back(std::move(r).error());
    return;
  }
  report.Closed++;
}

}  // namespace

ProtectReport Protect(const Layout& layout, const ProtectOptions& options) {
  ProtectReport report;
  report.Fixed = options.Fix;
  report.Words = AccountWords::Unix;
  if (!layout.DataDir.empty()) {
    if (SharedDataDir(layout)) {
      report.Shared.push_back(layout.DataDir);
    } else {
      std::error_code ec;
      if (options.CreateData && !fs::exists(fs::symlink_status(layout.DataDir, ec))) {
        if (auto made = base::MkdirOwnerOnly(layout.DataDir); !made) report.Errs.push_back(std::move(made).error());
      }
      ProtectEntry(layout.DataDir, options.Fix, report);
    }
  }
  if (!layout.Config.empty()) ProtectEntry(layout.Config, options.Fix, report);
  if (!layout.Database.empty()) {
    for (const char* suffix : {"", "-wal", "-shm"}) ProtectEntry(layout.Database + suffix, options.Fix, report);
  }
  return report;
}

}  // namespace quorvane::winsetup
