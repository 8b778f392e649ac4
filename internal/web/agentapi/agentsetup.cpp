// Where agent programs come from: the agent-bin folder in the data folder,
// the kept copy of the signed release manifest, and the update feed; and
// the setup packages built from them, with their download route and the
// one-time setup links.

#include "web/agentapi/programs.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <openssl/evp.h>

#include "agentsetup/trailer.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/updates.h"
#include "web/agentapi/agentapi.h"
#include "web/core/http.h"
#include "web/views/agents.h"

namespace quorvane::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeptRelease = "release.json";
constexpr std::string_view kSignatureSuffix = ".casig";
constexpr std::string_view kVersionSuffix = ".version";
constexpr std::chrono::seconds kSetupLinkLife{600};

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The file's SHA-256 in lower-case hexadecimal, read in pieces, and its
// bytes when it is at most keep_max bytes long.
struct hashedFile {
  std::string SHA256;
  std::optional<std::string> Bytes;
};
Result<hashedFile> HashProgramFile(const fs::path& path, std::uintmax_t size, std::uintmax_t keep_max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("hash " + path.string());
  hashedFile out;
  const bool keep = size <= keep_max;
  std::string bytes;
  if (keep) bytes.reserve(size);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
    if (keep) {
      if (bytes.size() + n > keep_max) return Error("read " + path.string() + ": the file grew while it was read");
      bytes.append(buf.data(), n);
    }
  }
  if (in.bad()) return Error("read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  out.SHA256 = ossl::Hex(std::string_view(reinterpret_cast<const char*>(digest), len), ossl::HexCase::Lower);
  if (keep) out.Bytes = std::move(bytes);
  return out;
}

// Equal bytes in a file already: then it is not written again.
bool FileHolds(const fs::path& path, std::string_view data) {
  auto have = base::ReadFile(path, data.size() + 1);
  return have && *have == data;
}

}  // namespace

const agentPlatform* findPlatform(std::string_view key) {
  for (const auto& p : agentPlatforms) {
    if (p.Key == key) return &p;
  }
  return nullptr;
}

std::string_view programFileName(const agentPlatform& p) {
  return p.OS == "windows" ? "quorvane-agent.exe" : "quorvane-agent";
}

bool releaseVersion(std::string_view version) {
  return !version.empty() && version.find("dev") == std::string_view::npos && !version.ends_with("-dirty");
}

std::string cachedVersion(const fs::path& program) {
  fs::path file = program;
  file += kVersionSuffix;
  auto text = base::ReadFile(file, 4096);
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

std::optional<programCopies::stamp> programCopies::stampOf(const fs::path& path) {
  auto v = base::ReadFileVersion(path);
  if (!v || !v->Regular) return std::nullopt;
  return stamp{.Size = v->Size, .MTimeNS = v->ModifiedNS, .Inode = v->ID, .Device = v->Device};
}

std::shared_ptr<base::Mutex> programCopies::PathLock(const fs::path& path) {
  base::MutexLock lock(mu_);
  auto& l = pathLocks_[path.string()];
  if (!l) l = std::make_shared<base::Mutex>();
  return l;
}

Result<std::shared_ptr<const std::string>> programCopies::Verified(const fs::path& path, std::string_view sha256) {
  const std::string want = LowerASCII(sha256);
  auto held = [&](const stamp& st) -> std::shared_ptr<const std::string> {
    base::MutexLock lock(mu_);
    auto it = copies_.find(path.string());
    if (it == copies_.end() || it->second.Stamp != st || it->second.SHA256 != want) return nullptr;
    return it->second.Bytes;
  };
  auto st = stampOf(path);
  if (!st) return Error("read " + path.string() + ": no regular file");
  if (st->Size == 0) return Error("read " + path.string() + ": empty");
  if (auto bytes = held(*st)) return bytes;

  auto path_lock = PathLock(path);
  base::MutexLock reading(*path_lock);
  // Another request may have read it while this one waited.
  st = stampOf(path);
  if (!st) return Error("read " + path.string() + ": no regular file");
  if (auto bytes = held(*st)) return bytes;
  QV_ASSIGN_OR_RETURN(hashedFile file, HashProgramFile(path, st->Size, kMaxAgentProgram));
  if (file.SHA256 != want) return std::shared_ptr<const std::string>{};
  if (!file.Bytes) return Error(ErrProgramTooLarge).Tag(ErrProgramTooLarge);
  // A file changed while it was read is taken as read only if it still
  // looks the same; else the next request reads it again.
  auto after = stampOf(path);
  auto bytes = std::make_shared<const std::string>(std::move(*file.Bytes));
  if (after && *after == *st) {
    base::MutexLock lock(mu_);
    copies_[path.string()] = copy{.Stamp = *st, .SHA256 = want, .Bytes = bytes};
  }
  return bytes;
}

void programCopies::Remember(const fs::path& path, std::string_view sha256, std::shared_ptr<const std::string> bytes) {
  auto st = stampOf(path);
  if (!st || st->Size != bytes->size()) return;
  base::MutexLock lock(mu_);
  copies_[path.string()] = copy{.Stamp = *st, .SHA256 = LowerASCII(sha256), .Bytes = std::move(bytes)};
}

std::size_t programCopies::Held() const {
  base::MutexLock lock(mu_);
  return copies_.size();
}

agentPrograms::agentPrograms(core::Deps& deps, selfupdate::Updates* updates, std::string data_dir)
    : deps_(deps), updates_(updates), dataDir_(std::move(data_dir)), programs_(std::make_unique<programCopies>()) {}

base::Time agentPrograms::timeNow() const {
  return (deps_.clock != nullptr ? *deps_.clock : base::RealClock::Get()).Now();
}

void agentPrograms::SetUpdatesForTest(selfupdate::Updates* updates) { updates_ = updates; }

std::size_t agentPrograms::HeldProgramsForTest() const { return programs_->Held(); }

std::size_t agentPrograms::SetupLinksForTest() const {
  base::MutexLock lock(setupMu_);
  return setupLinks_.size();
}

fs::path agentPrograms::agentBinDir() const { return fs::path(dataDir_) / "agent-bin"; }

fs::path agentPrograms::cachedProgramPath(const agentPlatform& p) const {
  return agentBinDir() / std::string(p.Key) / std::string(programFileName(p));
}

std::string agentPrograms::localAgentProgram(const agentPlatform& p) const {
  auto usable = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
  };
  if (fs::path cached = cachedProgramPath(p); usable(cached)) return cached.string();
  if (p.Key == "windows-amd64") {
    const fs::path& self = selfupdate::ProgramPath();
    if (!self.empty()) {
      fs::path beside = self.parent_path() / "quorvane-agent.exe";
      if (usable(beside)) return beside.string();
    }
  }
  return "";
}

Result<selfupdate::SignedManifest> agentPrograms::signedRelease(const base::Context& ctx) const {
  if (!releaseVersion(deps_.version)) return i18n::E("err.release.dev_build");
  std::optional<Error> reason;
  if (updates_ == nullptr) {
    reason = selfupdate::ErrNotConfigured();
  } else if (auto fresh = updates_->Signed(ctx); !fresh) {
    reason = fresh.error();
  } else if (fresh->Manifest.Version == deps_.version) {
    keepRelease(agentBinDir() / std::string(kKeptRelease), *fresh);
    return std::move(*fresh);
  } else {
    reason = i18n::E("err.setup.feed_version", fresh->Manifest.Version, deps_.version);
  }

  const fs::path kept = agentBinDir() / std::string(kKeptRelease);
  fs::path kept_sig = kept;
  kept_sig += kSignatureSuffix;
  auto raw = base::ReadFile(kept, 16u << 20);
  auto bundle = base::ReadFile(kept_sig, 16u << 20);
  if (raw && bundle && updates_ != nullptr) {
    auto verified = updates_->VerifySigned(*raw, *bundle);
    if (!verified) {
      deps_.logger->Warn("agent update: the manifest kept from an earlier check does not verify; it is not used",
                    {{"file", kept.string()}, {"error", verified.error()}});
    } else if (verified->Manifest.Version == deps_.version) {
      return std::move(*verified);
    }
  }
  return i18n::Wrap(*reason, "err.release.none", deps_.version);
}

void agentPrograms::keepRelease(const fs::path& path, const selfupdate::SignedManifest& m) const {
  fs::path sig = path;
  sig += kSignatureSuffix;
  auto path_lock = programs_->PathLock(path);
  base::MutexLock writing(*path_lock);
  if (FileHolds(path, m.Raw) && FileHolds(sig, m.Bundle)) return;
  auto written = [&]() -> Result<void> {
    QV_RETURN_IF_ERROR(base::MkdirOwnerOnly(path.parent_path()));
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(path, m.Raw, base::FileMode::OwnerOnly));
    return base::WriteFileAtomic(sig, m.Bundle, base::FileMode::OwnerOnly);
  }();
  if (!written) {
    deps_.logger->Warn(
        "agent update: the signed manifest of this release could not be kept; agents are updated only while the "
        "update feed offers it",
        {{"file", path.string()}, {"error", written.error()}});
  }
}

void agentPrograms::cacheProgram(const agentPlatform& p, const std::shared_ptr<const std::string>& bytes,
                                 std::string_view version, std::string_view sha256) const {
  const fs::path path = cachedProgramPath(p);
  auto path_lock = programs_->PathLock(path);
  base::MutexLock writing(*path_lock);
  if (!base::MkdirOwnerOnly(path.parent_path())) return;
  if (!base::WriteFileAtomic(path, *bytes, base::FileMode::OwnerOnly)) return;
  fs::path version_file = path;
  version_file += kVersionSuffix;
  (void)base::WriteFileAtomic(version_file, std::string(version) + "\n", base::FileMode::OwnerOnly);
  if (!sha256.empty()) programs_->Remember(path, sha256, bytes);
}

signedProgram agentPrograms::signedAgentProgram(const base::Context& ctx, const agentPlatform& p) const {
  signedProgram out;
  auto release = signedRelease(ctx);
  if (!release) {
    out.Err = release.error();
    return out;
  }
  out.Manifest = std::move(*release);
  const std::string& version = out.Manifest.Manifest.Version;
  auto entry = out.Manifest.Manifest.Binaries.find(selfupdate::BinaryKey(p.OS, p.Arch, "quorvane-agent"));
  if (entry == out.Manifest.Manifest.Binaries.end() || entry->second.SHA256.empty()) {
    out.Err = i18n::E("err.release.no_agent", version, p.Label);
    return out;
  }
  const std::string sha = entry->second.SHA256;

  std::vector<std::string> candidates = {cachedProgramPath(p).string()};
  if (std::string local = localAgentProgram(p); !local.empty() && local != candidates[0]) {
    candidates.push_back(local);
  }
  std::vector<std::string> mismatches;
  for (const auto& path : candidates) {
    auto bytes = programs_->Verified(path, sha);
    if (!bytes) {
      if (bytes.error().Is(ErrProgramTooLarge)) {
        out.Err = bytes.error();
        return out;
      }
      continue;
    }
    if (*bytes == nullptr) {
      mismatches.push_back(path);
      continue;
    }
    out.Bytes = std::move(*bytes);
    return out;
  }

  auto fetched = updates_ != nullptr
                     ? updates_->FetchFrom(ctx, p.OS, p.Arch, "quorvane-agent", out.Manifest.Manifest)
                     : quorvane::Result<std::string>(selfupdate::ErrNotConfigured());
  const std::string not_signed = base::Join(mismatches, ", ");
  if (!fetched) {
    if (!mismatches.empty()) {
      deps_.logger->Warn("agent program: the local file is not the one signed in this release and is not handed out",
                    {{"platform", p.Key}, {"files", not_signed}, {"release", version}});
    }
    out.Err = i18n::Wrap(fetched.error(), "err.release.fetch", p.Label, version);
    return out;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*fetched));
  cacheProgram(p, bytes, version, sha);
  deps_.logger->Info("agent program taken from the update feed",
                {{"platform", p.Key}, {"version", version}, {"not_signed_in_this_release", not_signed}});
  out.Bytes = std::move(bytes);
  return out;
}

Result<std::shared_ptr<const std::string>> agentPrograms::agentProgram(const base::Context& ctx,
                                                                       const agentPlatform& p) const {
  const bool release_build = releaseVersion(deps_.version);
  if (release_build) {
    signedProgram s = signedAgentProgram(ctx, p);
    if (!s.Err) return s.Bytes;
    if (!s.Manifest.Raw.empty()) return i18n::Wrap(*s.Err, "err.setup.not_signed", p.Label);
    deps_.logger->Debug("agent program: no signed release at hand, falling back to local files",
                   {{"platform", p.Key}, {"reason", *s.Err}});
  }
  auto read = [](const fs::path& path) -> Result<std::shared_ptr<const std::string>> {
    QV_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(path, kMaxAgentProgram));
    return std::make_shared<const std::string>(std::move(bytes));
  };
  const fs::path cached = cachedProgramPath(p);
  if (release_build && cachedVersion(cached) == deps_.version) {
    if (auto bytes = read(cached); bytes && !(*bytes)->empty()) return bytes;
  }
  const std::string local = localAgentProgram(p);
  if (!release_build && !local.empty()) return read(local);

  Error reason = i18n::E("err.setup.no_feed");
  if (updates_ != nullptr) {
    auto fetched = updates_->FetchProgram(ctx, p.OS, p.Arch, "quorvane-agent");
    if (!fetched) {
      reason = fetched.error();
    } else if (fetched->Version == deps_.version || local.empty()) {
      auto bytes = std::make_shared<const std::string>(std::move(fetched->Bytes));
      cacheProgram(p, bytes, fetched->Version, "");
      deps_.logger->Info("agent program taken from the update feed", {{"platform", p.Key}, {"version", fetched->Version}});
      return bytes;
    } else {
      reason = i18n::E("err.setup.feed_version", fetched->Version, deps_.version);
    }
  }
  if (local.empty()) {
    return i18n::Wrap(reason, "err.setup.no_program", p.Label, programFileName(p),
                      (agentBinDir() / std::string(p.Key)).string());
  }
  deps_.logger->Warn("agent program: no program of the server's version in the update feed; handing out a local one that "
                "may be older",
                {{"platform", p.Key}, {"path", local}, {"server", deps_.version}, {"reason", reason}});
  return read(local);
}

Result<setupPackage> agentPrograms::buildSetupPackage(const base::Context& ctx, std::string_view platform,
                                                     const views::EnrollInfo& info) const {
  const agentPlatform* p = findPlatform(platform);
  if (p == nullptr) return i18n::E("err.setup.platform", std::string(platform));
  if (info.Token.empty()) return i18n::E("err.setup.no_token");
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const std::string> program, agentProgram(ctx, *p));
  QV_ASSIGN_OR_RETURN(std::string pkg, agentsetup::Append(*program, info.YAML()));
  std::string file = "quorvane-agent-setup-" + std::string(p->Key);
  if (p->OS == "windows") file += ".exe";
  return setupPackage{.Bytes = std::make_shared<const std::string>(std::move(pkg)), .File = std::move(file)};
}

void agentPrograms::serveSetup(httpd::Response& w, std::string_view file, std::shared_ptr<const std::string> pkg) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(file) + "\"");
  w.Header().Set("Content-Length", std::to_string(pkg->size()));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.WriteShared(std::move(pkg));
}

namespace {

// Links are kept under the SHA-256 of their token, so looking one up
// compares no secret bytes.
std::string SetupLinkKey(std::string_view token) { return ossl::Hex(ossl::SHA256(token), ossl::HexCase::Lower); }

}  // namespace

Result<std::string> agentPrograms::newSetupLink(std::shared_ptr<const std::string> pkg, std::string file) {
  QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(32));
  std::string token = ossl::Hex(raw, ossl::HexCase::Lower);
  const base::Time at = timeNow();
  base::MutexLock lock(setupMu_);
  std::erase_if(setupLinks_, [&](const auto& entry) { return entry.second.expires < at; });
  setupLinks_[SetupLinkKey(token)] = setupLink{.pkg = std::move(pkg), .file = std::move(file), .expires = at + kSetupLinkLife};
  return token;
}

std::optional<setupPackage> agentPrograms::takeSetupLink(std::string_view token) {
  std::optional<setupLink> link;
  const base::Time at = timeNow();
  {
    // The first request consumes the link, valid or not.
    base::MutexLock lock(setupMu_);
    auto it = setupLinks_.find(SetupLinkKey(token));
    if (it != setupLinks_.end()) {
      link = std::move(it->second);
      setupLinks_.erase(it);
    }
  }
  if (!link || at > link->expires) return std::nullopt;
  return setupPackage{.Bytes = std::move(link->pkg), .File = std::move(link->file)};
}

void AgentAPI::handleSetupLink(httpd::Request& r, httpd::Response& w) {
  auto pkg = programs_.takeSetupLink(r.PathValue("token"));
  if (!pkg) {
    writeError(w, 404, "unknown or expired setup link");
    return;
  }
  agentPrograms::serveSetup(w, pkg->File, std::move(pkg->Bytes));
}

void AgentAPI::handleSetupDownload(httpd::Request& r, httpd::Response& w) {
  const CurrentUser user = userFrom(r.Context()).value_or(CurrentUser{});
  const views::EnrollInfo info = enrollInfo_(r, user);
  const std::string platform(r.PathValue("platform"));
  auto pkg = programs_.buildSetupPackage(r.Context(), platform, info);
  if (!pkg) {
    uiErr(w, r, 404, pkg.error());
    return;
  }
  recordAudit(r.Context(), "agent_setup_download", platform, "");
  agentPrograms::serveSetup(w, pkg->File, std::move(pkg->Bytes));
}

}  // namespace quorvane::web
