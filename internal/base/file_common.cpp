// The parts of file.h every platform shares.
#include "base/file.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quorvane::base {

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string UTF8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SystemError(std::string_view what, int err) {
  Error e(std::string(what) + ": " + ErrnoText(err));
  if (err == ENOENT) e.Tag(ErrNotExist);
  if (err == ECONNREFUSED) e.Tag(ErrConnRefused);
  return e;
}

unsigned ModeBits(FileMode mode) {
  switch (mode) {
    case FileMode::OwnerOnly: return 0600;
    case FileMode::Public: return 0644;
    case FileMode::Executable: return 0755;
  }
  return 0600;
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int RemoveLeftTemps(const std::filesystem::path& dir, std::string_view prefix, std::size_t suffix_size) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + suffix_size || !name.starts_with(prefix)) continue;
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() != std::filesystem::file_type::regular) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) removed++;
  }
  return removed;
}

int RemoveUpdateTemps(const std::filesystem::path& program) {
  const std::filesystem::path dir = program.parent_path();
  return RemoveLeftTemps(dir, ".quorvane-update-", 16) + RemoveLeftTemps(dir, ".quorvane-state-", 16);
}

std::string OwnerOnlyRules(bool folder, std::string_view account) {
  const std::string grant = folder ? "(A;OICI;FA;;;" : "(A;;FA;;;";
  std::string rules = "D:PAI" + grant + "SY)" + grant + "BA)";
  if (!account.empty()) rules += grant + std::string(account) + ")";
  return rules;
}

}  // namespace quorvane::base
