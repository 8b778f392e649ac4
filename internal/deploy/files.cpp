#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

quorvane::Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string name, RandomName());
    temp = dir / (".quorvane-" + name);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return SysError("open", temp, errno);
  }
  if (fd < 0) return SysError("open", temp, EEXIST);
  auto fail = [&](Error err) -> quorvane::Result<void> {
    ::unlink(temp.c_str());
    return err;
  };
  if (auto w = WriteAll(fd, data, temp); !w) {
    ::close(fd);
    return fail(w.error());
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(SysError("sync", temp, err));
  }
  if (::close(fd) != 0) return fail(SysError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  return Ok();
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
  for (const auto& f : files) {
    if (f.data.empty()) continue;
    if (auto w = writeInPlace(f.path, f.data, f.mode); !w) {
      return i18n::Wrap(w.error(), "err.deploy.write", std::filesystem::path(f.path).filename().string());
    }
  }
  if (pfx) {
    QV_ASSIGN_OR_RETURN(std::string der, EncodePFX(pfx->Password, pfx->Encoding, certificate_pem, key_pem, issuer_pem));
    paths.PFXPath = (dir / "cert.pfx").string();
    paths.PFXPassword = pfx->Password;
    if (auto w = writeInPlace(paths.PFXPath, der, 0600); !w) return i18n::Wrap(w.error(), "err.deploy.write_pfx");
  }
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
