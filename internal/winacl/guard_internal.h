#pragma once

// Included by winacl/*.cpp only.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "winacl/system.h"
#include "winacl/winacl.h"

namespace quorvane::winacl {

// The accounts of the process, found once and kept with their failure.
struct processAccounts {
  std::string system;
  std::string admins;
  std::string installer;
  std::string user;
};

// A looked-up account: its display name and whether it is an administrator.
struct account {
  std::string name;
  bool admin = false;
};

// How long a walk waits for the name of one account.
inline constexpr std::chrono::seconds kLookupLimit{5};

class WindowsPlatform;

// The working record of one Dir, File or TrustedProgram call.
class guard {
 public:
  // Builds the record; the error is the report's only content.
  static Result<std::unique_ptr<guard>> newGuard(WindowsPlatform& platform, const Options& options);

  // An owner in the trusted list or the TrustedInstaller.
  bool ownerTrusted(std::string_view sid) const;
  // An account trusted inside access rules.
  bool trusted(std::string_view sid) const;
  // The account's display name and administrator flag, within kLookupLimit.
  account lookup(const std::string& sid);
  // The first untrusted account or description when the list lets one in.
  std::optional<std::string> openTo(const ACL& acl, bool program);
  // The protected rules this call writes.
  std::string sddl(bool folder, bool program) const;

  const Options& options() const { return options_; }
  bool elevated() const { return elevated_; }
  const std::string& admins() const { return admins_; }

 private:
  guard(WindowsPlatform& platform, const Options& options) : platform_(platform), options_(options) {}
  const std::optional<std::string>& adminsGroupName();

  WindowsPlatform& platform_;
  const Options& options_;
  bool elevated_ = false;
  std::string admins_;
  std::string installer_;
  std::vector<std::string> full_;
  std::vector<std::string> trust_;
  std::map<std::string, account> known_;
  std::optional<std::optional<std::string>> admins_group_;
};

class WindowsPlatform final : public Platform {
 public:
  WindowsPlatform(std::shared_ptr<System> system, const base::Clock& clock);

  Report Dir(std::string_view path, const Options& options) override;
  Report File(std::string_view path, std::string_view rel, const Options& options) override;
  bool Elevated() override;
  Result<void> CreatePrivate(std::string_view path) override;
  Result<void> Private(std::string_view path) override;
  Result<void> KeepAccess(std::string_view old_path, std::string_view new_path) override;
  Result<void> TrustedProgram(std::string_view path, const std::vector<std::string>& accounts) override;
  std::string ServiceAccount(std::string_view service) override;

  // The accounts of the process, computed at the first call.
  const Result<processAccounts>& accounts();
  // Whether the volume of path keeps access rules.
  bool supported(std::string_view path);
  // The rules text as an access list; a text without one is an error.
  Result<Descriptor> daclOf(std::string_view sddl);

  System& system() { return *system_; }
  const std::shared_ptr<System>& shared() const { return system_; }
  const base::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<System> system_;
  const base::Clock& clock_;
  std::once_flag accounts_once_;
  std::optional<Result<processAccounts>> accounts_;
};

// Facts of one open entry.
struct entryFacts {
  bool folder = false;
  bool link = false;
  std::string owner;
};

Result<entryFacts> factsOf(System& system, Handle h);

// "path: cause".
inline Error atPath(std::string_view path, Error cause) { return Error::Wrap(path, std::move(cause)); }

}  // namespace quorvane::winacl
