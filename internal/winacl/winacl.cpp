#include "winacl/winacl.h"

namespace quorvane::winacl {

void Report::Merge(const Report& other) {
  Checked += other.Checked;
  Taken += other.Taken;
  Closed += other.Closed;
  Open.insert(Open.end(), other.Open.begin(), other.Open.end());
  Foreign.insert(Foreign.end(), other.Foreign.begin(), other.Foreign.end());
  Removed.insert(Removed.end(), other.Removed.begin(), other.Removed.end());
  Links.insert(Links.end(), other.Links.begin(), other.Links.end());
  NoRules.insert(NoRules.end(), other.NoRules.begin(), other.NoRules.end());
  Errs.insert(Errs.end(), other.Errs.begin(), other.Errs.end());
}

Report Dir(std::string_view path, const Options& options) { return DefaultPlatform().Dir(path, options); }

Report File(std::string_view path, std::string_view rel, const Options& options) {
  return DefaultPlatform().File(path, rel, options);
}

bool Elevated() { return DefaultPlatform().Elevated(); }

Result<void> CreatePrivate(std::string_view path) { return DefaultPlatform().CreatePrivate(path); }

Result<void> Private(std::string_view path) { return DefaultPlatform().Private(path); }

Result<void> KeepAccess(std::string_view old_path, std::string_view new_path) {
  return DefaultPlatform().KeepAccess(old_path, new_path);
}

Result<void> TrustedProgram(std::string_view path, const std::vector<std::string>& accounts) {
  return DefaultPlatform().TrustedProgram(path, accounts);
}

std::string ServiceAccount(std::string_view service) { return DefaultPlatform().ServiceAccount(service); }

}  // namespace quorvane::winacl
