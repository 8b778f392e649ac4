#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "base/random.h"
#include "deploy/deploy_internal.h"
#include "deploy/files_internal.h"
#include "deploy/material.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr std::string_view kStagedPrefix = ".quorvane-";
constexpr std::string_view kNameAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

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
    if (it->filename().empty()) continue;  // the trailing separator of "a/b/"
    QV_RETURN_IF_ERROR(makeFolder(*it, mode));
  }
  if (!std::filesystem::is_directory(clean, ec)) {
    return fileOpError("mkdir", base::UTF8Of(clean), Error(base::ErrnoText(ENOTDIR)));
  }
  return Ok();
}

}  // namespace

Error fileOpError(std::string_view op, std::string_view shown_path, Error cause) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSteps{{
      {"mkdir", "err.deploy.fs_mkdir"},
      {"open", "err.deploy.fs_open"},
      {"write", "err.deploy.fs_write"},
      {"close", "err.deploy.fs_close"},
      {"chown", "err.deploy.fs_chown"},
      {"chmod", "err.deploy.fs_chmod"},
      {"sync", "err.deploy.fs_sync"},
      {"rename", "err.deploy.fs_rename"},
      {"rules", "err.deploy.fs_rules"},
  }};
  for (const auto& [name, key] : kSteps) {
    if (name == op) return i18n::Wrap(std::move(cause), key, shown_path);
  }
  QV_CHECK(false, "every file operation the deployers name has its catalogue text");
  return cause;
}

quorvane::Result<std::string> randomFileName() {
  QV_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(12));
  std::string out;
  for (unsigned char b : bytes) out += kNameAlphabet[b % kNameAlphabet.size()];
  return out;
}

bool isStagedTempName(std::string_view name) {
  return name.size() == kStagedPrefix.size() + 12 && name.starts_with(kStagedPrefix) &&
         name.find_first_not_of(kNameAlphabet, kStagedPrefix.size()) == std::string_view::npos;
}

std::filesystem::path fileBehind(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real;
}

quorvane::Result<keyPlacement> keyPlacementFor(const std::filesystem::path& path, const keyPathFacts& at,
                                               std::span<const std::string_view> admins) {
  using Entry = keyPathFacts::Entry;
  switch (at.entry) {
    case Entry::Missing:
    case Entry::Other:  // a folder or device there makes the rename fail
      return keyPlacement{};
    case Entry::Link:
      // Whoever may write the folder could point the link at any file.
      return i18n::E("err.deploy.key_link", base::UTF8Of(path));
    case Entry::File:
      break;
  }
  const bool trusted = at.owner == at.self || at.owner == at.folder_owner ||
                       std::find(admins.begin(), admins.end(), at.owner) != admins.end();
  if (!trusted) return i18n::E("err.deploy.key_owner", base::UTF8Of(path));
  return keyPlacement{.replacing = true, .mode = static_cast<mode_t>(at.mode & 0770)};
}

std::filesystem::path stagedTempPath(const std::filesystem::path& dir, std::string_view name) {
  return dir / (std::string(kStagedPrefix) + std::string(name));
}

void removeStaleTemps(const std::filesystem::path& dir) {
  const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isStagedTempName(base::UTF8Of(it->path().filename()))) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
    if (it->last_write_time(file_ec) < cutoff && !file_ec) std::filesystem::remove(it->path(), file_ec);
  }
}

namespace {

std::function<void(std::string_view)>& CommitHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void commitPoint(std::string_view name) {
  if (CommitHook()) CommitHook()(name);
}

void setCommitHook(std::function<void(std::string_view)> hook) { CommitHook() = std::move(hook); }

fileSet::~fileSet() {
  for (auto& s : staged_) Discard(s);
}

quorvane::Result<void> fileSet::Stage(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                      const wrapFn& wrap) {
  return StageAs(path, data, mode, wrap, false);
}

quorvane::Result<void> fileSet::StageKey(const std::filesystem::path& path, std::string_view data,
                                         const wrapFn& wrap) {
  return StageAs(path, data, 0600, wrap, true);
}

std::optional<std::filesystem::path> fileSet::OwnFolder(const std::vector<staged>& set) {
  if (set.size() < 2) return std::nullopt;
  const std::filesystem::path dir = set.front().target.parent_path();
  std::vector<std::filesystem::path> mine;
  for (const auto& s : set) {
    if (s.target.parent_path() != dir || s.temp.parent_path() != dir) return std::nullopt;
    mine.push_back(s.target.filename());
    mine.push_back(s.temp.filename());
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Anything but a plain file (a folder, a link) is someone's layout to keep.
    std::error_code kind_ec;
    if (std::find(mine.begin(), mine.end(), it->path().filename()) == mine.end() ||
        it->symlink_status(kind_ec).type() != std::filesystem::file_type::regular) {
      return std::nullopt;
    }
  }
  if (ec) return std::nullopt;
  return dir;
}

quorvane::Result<void> fileSet::Commit() {
  std::vector<staged> set = std::move(staged_);
  staged_.clear();
  // Where the files go one by one, a reader meets a new certificate beside
  // an old key at worst, never a new key beside an old certificate.
  std::stable_partition(set.begin(), set.end(), [](const staged& s) { return !s.key; });
  quorvane::Result<void> out = Ok();
  quorvane::Result<bool> swapped = own_folder_ ? SwapFolder(set) : quorvane::Result<bool>(false);
  if (!swapped) out = std::move(swapped).error();
  for (std::size_t i = 0; out && !*swapped && i < set.size(); i++) {
    staged& s = set[i];
    if (i > 0) commitPoint("rename");
    // Each file takes its final owner and mode only just before its rename.
    auto placed = Finish(s);
    if (placed) placed = Place(s);
    if (!placed) {
      out = s.wrap(std::move(placed).error());
      break;
    }
    s.temp.clear();
  }
  std::vector<std::filesystem::path> folders;
  for (auto& s : set) {
    Discard(s);
    auto dir = s.target.parent_path();
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
  }
  for (const auto& dir : folders) {
    syncFolder(dir.empty() ? "." : dir);
    removeStaleTemps(dir.empty() ? "." : dir);
  }
  return out;
}

fileRules rulesFor(bool replacing, mode_t mode) {
  if (replacing) return fileRules::KeptFromReplaced;
  return (mode & 077) == 0 ? fileRules::OwnerOnly : fileRules::Inherited;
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
    QV_ASSIGN_OR_RETURN(std::string name, randomFileName());
    std::filesystem::path dir = base / (prefix + name + suffix);
    QV_ASSIGN_OR_RETURN(bool made, makeFolder(dir, 0700));
    if (made) return dir;
  }
  return fileOpError("mkdir", base::UTF8Of(base / (prefix + "*" + suffix)), Error(base::ErrnoText(EEXIST)));
}

quorvane::Result<void> makePrivateDir(const std::filesystem::path& path) { return MakeDirs(path, 0700); }

quorvane::Result<void> makeDirs(const std::filesystem::path& path, mode_t mode) { return MakeDirs(path, mode); }

quorvane::Result<bundlePaths> writeBundle(const std::filesystem::path& dir, const std::optional<pfxOptions>& pfx,
                                          std::string_view certificate_pem, std::string_view key_pem,
                                          std::string_view issuer_pem) {
  if (auto made = MakeDirs(dir, 0700); !made) return i18n::Wrap(made.error(), "err.deploy.create_dir");
  bundlePaths paths{.Dir = base::UTF8Of(dir),
                    .CertPath = base::UTF8Of(dir / "cert.pem"),
                    .KeyPath = base::UTF8Of(dir / "privkey.pem"),
                    .ChainPath = base::UTF8Of(dir / "chain.pem"),
                    .FullchainPath = base::UTF8Of(dir / "fullchain.pem")};
  const std::string fullchain = fullchainPEM(certificate_pem, issuer_pem);
  const struct {
    const std::string& path;
    std::string_view data;
    bool key;
  } files[] = {
      {paths.CertPath, certificate_pem, false},
      {paths.KeyPath, key_pem, true},
      {paths.ChainPath, issuer_pem, false},
      {paths.FullchainPath, fullchain, false},
  };
  fileSet set;
  for (const auto& f : files) {
    if (f.data.empty()) continue;
    const std::filesystem::path path = base::PathFromUTF8(f.path);
    std::string name = base::UTF8Of(path.filename());
    auto wrap = [name](Error err) { return i18n::Wrap(std::move(err), "err.deploy.write", name); };
    QV_RETURN_IF_ERROR(f.key ? set.StageKey(path, f.data, wrap) : set.Stage(path, f.data, 0644, wrap));
  }
  std::string der;
  if (pfx) {
    QV_ASSIGN_OR_RETURN(der, EncodePFX(pfx->Password, pfx->Encoding, certificate_pem, key_pem, issuer_pem));
    paths.PFXPath = base::UTF8Of(dir / "cert.pfx");
    paths.PFXPassword = pfx->Password;
    QV_RETURN_IF_ERROR(
        set.StageKey(dir / "cert.pfx", der, [](Error err) { return i18n::Wrap(std::move(err), "err.deploy.write_pfx"); }));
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
