#pragma once

// Shared by the .cpp files of package web (and their tests) only: the agent
// platforms, release builds, and the verified program copies that the
// program endpoint answers from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "selfupdate/updates.h"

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

}  // namespace quorvane::web
