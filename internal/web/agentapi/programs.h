#pragma once

// The agent programs as the agent API and the agent pages hand them out:
// the agent platforms, release builds, the verified program copies, and the
// setup packages built from them with their one-time links.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "selfupdate/updates.h"
#include "web/core/deps.h"

namespace quorvane::httpd {
class Response;
}
namespace quorvane::web::views {
struct EnrollInfo;
}

namespace quorvane::web {

struct agentPlatform {
  std::string_view Key;
  std::string_view OS;
  std::string_view Arch;
  std::string_view Label;
};

// The platforms the server accepts, in the order of the setup downloads.
inline constexpr std::array<agentPlatform, 7> agentPlatforms = {{
    {"windows-amd64", "windows", "amd64", "Windows x64"},
    {"windows-arm64", "windows", "arm64", "Windows ARM64"},
    {"windows-386", "windows", "386", "Windows x86 (32-bit)"},
    {"linux-amd64", "linux", "amd64", "Linux x64"},
    {"linux-arm64", "linux", "arm64", "Linux ARM64"},
    {"linux-arm", "linux", "arm", "Linux ARM (32-bit)"},
    {"linux-386", "linux", "386", "Linux x86 (32-bit)"},
}};

// The row whose Key is key exactly, or nullptr.
const agentPlatform* findPlatform(std::string_view key);
// "quorvane-agent.exe" on Windows, else "quorvane-agent".
std::string_view programFileName(const agentPlatform& p);

// Whether the version is a release build: not empty, no "dev" anywhere,
// not ending in "-dirty".
bool releaseVersion(std::string_view version);

// The largest program the program endpoint hands out (200 MiB).
inline constexpr std::uint64_t kMaxAgentProgram = 209715200;

// Set on a signed program that is larger than kMaxAgentProgram.
inline constexpr Sentinel ErrProgramTooLarge{"agent program too large"};

// What signedAgentProgram gives: the bytes when Err is empty. Manifest is
// filled whenever a signed release was at hand (its Raw is empty when not).
struct signedProgram {
  std::shared_ptr<const std::string> Bytes;
  selfupdate::SignedManifest Manifest;
  std::optional<Error> Err;
};

// The trimmed content of the program's ".version" file; "" when unreadable.
std::string cachedVersion(const std::filesystem::path& program);

// One verified, immutable copy of each signed program file, shared by every
// answer that hands it out. A copy is used again only while its file keeps
// its size, modification time and inode and the expected SHA-256 stays the
// same; otherwise the file is read and hashed again. Thread-safe; one
// reader per path at a time, so a thousand downloads read a file once.
class programCopies {
 public:
  // The file's bytes when their SHA-256 equals sha256 (letter case aside);
  // nullptr when it is not the signed file; an error when it cannot be read
  // or is empty (ErrProgramTooLarge when it is the signed file but too large).
  Result<std::shared_ptr<const std::string>> Verified(const std::filesystem::path& path, std::string_view sha256);
  // Remembers bytes just written to path (their hash known to be sha256).
  void Remember(const std::filesystem::path& path, std::string_view sha256, std::shared_ptr<const std::string> bytes);
  // How many copies are held.
  std::size_t Held() const;

 private:
  struct stamp {
    std::uintmax_t Size = 0;
    std::int64_t MTimeNS = 0;
    std::uint64_t Inode = 0;
    std::uint64_t Device = 0;
    bool operator==(const stamp&) const = default;
  };
  struct copy {
    stamp Stamp;
    std::string SHA256;  // lower case
    std::shared_ptr<const std::string> Bytes;
  };
  static std::optional<stamp> stampOf(const std::filesystem::path& path);

  mutable base::Mutex mu_;
  std::map<std::string, copy> copies_ QV_GUARDED_BY(mu_);
  // Serialises reading (and writing) one path.
  std::map<std::string, std::shared_ptr<base::Mutex>> pathLocks_ QV_GUARDED_BY(mu_);

 public:
  // The lock of one path: held while it is read for a new copy or written.
  std::shared_ptr<base::Mutex> PathLock(const std::filesystem::path& path);
};

// The agent program of a platform with a configuration appended.
struct setupPackage {
  std::shared_ptr<const std::string> Bytes;
  std::string File;  // "quorvane-agent-setup-<platform>", ".exe" on Windows
};

// Where agent programs come from (the agent-bin folder in the data folder,
// the kept copy of the signed release manifest, and the update feed), the
// setup packages built from them and their one-time links. Thread-safe.
class agentPrograms {
 public:
  // updates is the update feed (absent: none); data_dir holds agent-bin.
  // deps must outlive this object.
  agentPrograms(core::Deps& deps, selfupdate::Updates* updates, std::string data_dir);
  agentPrograms(const agentPrograms&) = delete;
  agentPrograms& operator=(const agentPrograms&) = delete;

  std::filesystem::path agentBinDir() const;
  std::filesystem::path cachedProgramPath(const agentPlatform& p) const;
  // The cached program, or for Windows x64 the one beside the server
  // program, when it has bytes; else "".
  std::string localAgentProgram(const agentPlatform& p) const;
  Result<selfupdate::SignedManifest> signedRelease(const base::Context& ctx) const;
  // The program exactly as signed in the server's release.
  signedProgram signedAgentProgram(const base::Context& ctx, const agentPlatform& p) const;
  // The program for setup packages: the signed one, else on the fallbacks
  // a cached, local or fetched one.
  Result<std::shared_ptr<const std::string>> agentProgram(const base::Context& ctx, const agentPlatform& p) const;

  // The agent program of platform with info's configuration appended.
  // Errors: err.setup.platform (checked first), err.setup.no_token, the
  // program lookup's errors and Append's, all returned unchanged.
  Result<setupPackage> buildSetupPackage(const base::Context& ctx, std::string_view platform,
                                         const views::EnrollInfo& info) const;
  // Writes pkg as a download named file, status 200.
  static void serveSetup(httpd::Response& w, std::string_view file, std::shared_ptr<const std::string> pkg);
  // A fresh token (64 lower-case hexadecimal characters) for pkg, served
  // once within 10 minutes by GET /api/v1/agent-setup/{token}. Links live in
  // memory only; expired ones are dropped here.
  Result<std::string> newSetupLink(std::shared_ptr<const std::string> pkg, std::string file);
  // The package of token, which no later call finds again, valid or not;
  // nullopt for an unknown or expired link.
  std::optional<setupPackage> takeSetupLink(std::string_view token);

  // Test hooks: the update feed, the program copies held and the setup
  // links kept.
  void SetUpdatesForTest(selfupdate::Updates* updates);
  std::size_t HeldProgramsForTest() const;
  std::size_t SetupLinksForTest() const;

 private:
  struct setupLink {
    std::shared_ptr<const std::string> pkg;
    std::string file;
    base::Time expires;
  };
  // Keeps the manifest and its signature bundle at path (and path.casig);
  // failures are logged only.
  void keepRelease(const std::filesystem::path& path, const selfupdate::SignedManifest& m) const;
  // Writes a program from the feed to the platform's cached path with its
  // ".version"; failures are ignored.
  void cacheProgram(const agentPlatform& p, const std::shared_ptr<const std::string>& bytes,
                    std::string_view version, std::string_view sha256) const;
  base::Time timeNow() const;

  core::Deps& deps_;
  selfupdate::Updates* updates_ = nullptr;
  std::string dataDir_;
  // Verified program files, shared by the answers that hand them out.
  std::unique_ptr<programCopies> programs_;
  mutable base::Mutex setupMu_;
  std::map<std::string, setupLink, std::less<>> setupLinks_ QV_GUARDED_BY(setupMu_);
};

}  // namespace quorvane::web
