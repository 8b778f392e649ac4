#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/base64.h"
#include "base/file.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/material.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + base::ErrnoText(err));
}

quorvane::Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// A random text for file and folder names: 12 characters of [0-9a-z].
quorvane::Result<std::string> RandomName() {
  QV_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(12));
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 36];
  return out;
}

// Creates dir and its missing parents with mode; existing folders stay.
quorvane::Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path clean = dir.lexically_normal();
  if (clean.empty()) return Ok();
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = clean; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) continue;  // the trailing "/" of "a/b/"
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", *it, errno);
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return SysError("mkdir", clean, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", clean, ENOTDIR);
  return Ok();
}

}  // namespace

quorvane::Result<void> writeInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  auto written = WriteAll(fd, data, path);
  if (::close(fd) != 0 && written) return SysError("close", path, errno);
  return written;
}

namespace {

// The file a path names, symbolic links followed, so that a link to a
// file is kept and the file behind it replaced.
std::filesystem::path FileBehind(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real;
}

// What a kill between Stage and Commit leaves behind: temporary files of
// this naming, older than any deployment runs. Newer ones may be another
// deployment's at work.
void RemoveStaleTemps(const std::filesystem::path& dir) {
  constexpr std::string_view kPrefix = ".quorvane-";
  const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != kPrefix.size() + 12 || !name.starts_with(kPrefix)) continue;
    if (name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", kPrefix.size()) != std::string::npos) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
    if (it->last_write_time(file_ec) < cutoff && !file_ec) ::unlink(it->path().c_str());
  }
}

void SyncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fileSet::~fileSet() {
  for (const auto& s : staged_) ::unlink(s.temp.c_str());
}

quorvane::Result<void> fileSet::Stage(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                      const wrapFn& wrap) {
  const std::filesystem::path target = FileBehind(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t bits = replacing ? (old.st_mode & 07777) : mode;
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string name, RandomName());
    temp = dir / (".quorvane-" + name);
    // Owner-only until the content is complete; the final mode comes last.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return wrap(SysError("open", temp, errno));
  }
  if (fd < 0) return wrap(SysError("open", temp, EEXIST));
  auto fail = [&](Error err) -> quorvane::Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return wrap(std::move(err));
  };
  if (auto w = WriteAll(fd, data, temp); !w) return fail(w.error());
  // The owner before the mode: a change of owner clears set-id bits. Only
  // root may give a file to another user; without that right the group is
  // kept where it can be, and otherwise the new file is ours.
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
        errno != EPERM) {
      return fail(SysError("chown", temp, errno));
    }
  }
  if (::fchmod(fd, bits) != 0) return fail(SysError("chmod", temp, errno));
  // Content, owner and mode on the disk before the rename can show them.
  if (::fsync(fd) != 0) return fail(SysError("sync", temp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return wrap(SysError("close", temp, err));
  }
  staged_.push_back(staged{.target = target, .temp = std::move(temp), .data = data, .mode = bits, .wrap = wrap});
  return Ok();
}

quorvane::Result<void> fileSet::Commit() {
  std::vector<staged> set = std::move(staged_);
  staged_.clear();
  std::vector<std::filesystem::path> folders;
  quorvane::Result<void> out = Ok();
  std::size_t i = 0;
  for (; i < set.size(); i++) {
    const staged& s = set[i];
    if (::rename(s.temp.c_str(), s.target.c_str()) != 0) {
      if (errno != EBUSY) {
        out = s.wrap(SysError("rename", s.target, errno));
        break;
      }
      ::unlink(s.temp.c_str());
      if (auto w = writeInPlace(s.target, s.data, s.mode); !w) {
        out = s.wrap(w.error());
        i++;
        break;
      }
      continue;
    }
    auto dir = s.target.parent_path();
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
  }
  for (; i < set.size(); i++) ::unlink(set[i].temp.c_str());
  // The renames are durable only once their folders are synced.
  for (const auto& dir : folders) {
    SyncFolder(dir.empty() ? "." : dir);
    RemoveStaleTemps(dir.empty() ? "." : dir);
  }
  return out;
}

quorvane::Result<void> replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                   const fileSet::wrapFn& wrap) {
  fileSet set;
  QV_RETURN_IF_ERROR(set.Stage(path, data, mode, wrap));
  return set.Commit();
}

quorvane::Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  return replaceFile(path, data, 0600, [](Error err) { return err; });
}

quorvane::Result<std::filesystem::path> privateTempDir(std::string_view pattern) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string prefix(pattern), suffix;
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string name, RandomName());
    std::filesystem::path dir = base / (prefix + name + suffix);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return SysError("mkdir", dir, errno);
  }
  return SysError("mkdir", base / (prefix + "*" + suffix), EEXIST);
}

quorvane::Result<void> makePrivateDir(const std::filesystem::path& path) { return MakeDirs(path, 0700); }

quorvane::Result<void> makeDirs(const std::filesystem::path& path, mode_t mode) { return MakeDirs(path, mode); }

quorvane::Result<bundlePaths> writeBundle(const std::filesystem::path& dir, const std::optional<pfxOptions>& pfx,
                                          std::string_view certificate_pem, std::string_view key_pem,
                                          std::string_view issuer_pem) {
  if (auto made = MakeDirs(dir, 0700); !made) return i18n::Wrap(made.error(), "err.deploy.create_dir");
  bundlePaths paths{.Dir = dir.string(),
                    .CertPath = (dir / "cert.pem").string(),
                    .KeyPath = (dir / "privkey.pem").string(),
                    .ChainPath = (dir / "chain.pem").string(),
                    .FullchainPath = (dir / "fullchain.pem").string()};
  const std::string fullchain = fullchainPEM(certificate_pem, issuer_pem);
  const struct {
    const std::string& path;
    std::string_view data;
    mode_t mode;
  } files[] = {
      {paths.CertPath, certificate_pem, 0644},
      {paths.KeyPath, key_pem, 0600},
      {paths.ChainPath, issuer_pem, 0644},
      {paths.FullchainPath, fullchain, 0644},
  };
  fileSet set;
  for (const auto& f : files) {
    if (f.data.empty()) continue;
    std::string name = std::filesystem::path(f.path).filename().string();
    QV_RETURN_IF_ERROR(set.Stage(f.path, f.data, f.mode,
                                 [name](Error err) { return i18n::Wrap(std::move(err), "err.deploy.write", name); }));
  }
  std::string der;
  if (pfx) {
    QV_ASSIGN_OR_RETURN(der, EncodePFX(pfx->Password, pfx->Encoding, certificate_pem, key_pem, issuer_pem));
    paths.PFXPath = (dir / "cert.pfx").string();
    paths.PFXPassword = pfx->Password;
    QV_RETURN_IF_ERROR(set.Stage(paths.PFXPath, der, 0600,
                                 [](Error err) { return i18n::Wrap(std::move(err), "err.deploy.write_pfx"); }));
  }
  QV_RETURN_IF_ERROR(set.Commit());
  return paths;
}

std::string safeFileName(std::string_view domain) {
  std::string out;
  for (char c : domain) {
    if (c == '*') {
      out += "_wildcard";
    } else if (c == '/' || c == ':' || c == '\\') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out.empty() ? "certificate" : out;
}

}  // namespace quorvane::deploy
