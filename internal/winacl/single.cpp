#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "winacl/guard_internal.h"
#include "winacl/trust_internal.h"

namespace quorvane::winacl {

Error notTrusted(std::string_view path, std::string_view why) {
  return Error(fmt::format("{}: {}: {}", path, ErrNotTrusted.Text, why)).Tag(ErrNotTrusted);
}

Result<void> WindowsPlatform::CreatePrivate(std::string_view path) {
  auto created = system_->CreateFileExclusive(path);
  if (created || created.error().Is(ErrAlreadyExists)) return Ok();
  return atPath(path, std::move(created).error());
}

Result<void> WindowsPlatform::Private(std::string_view path) {
  QV_ASSIGN_OR_RETURN(PathKind kind, system_->Lstat(path));
  if (kind == PathKind::Symlink || kind == PathKind::Irregular) return atPath(path, Error(ErrLink));
  if (!supported(path)) return Ok();
  const auto& accts = accounts();
  if (!accts) return accts.error();
  // An administrator or the system itself is granted already.
  auto member = system_->AdminMember();
  const bool own_rule = accts->user != accts->system && (!member || !*member);
  QV_ASSIGN_OR_RETURN(Descriptor rules,
                      daclOf(base::OwnerOnlyRules(kind == PathKind::Folder, own_rule ? accts->user : "")));
  if (auto set = system_->SetNamedRules(path, *rules.DACL, Protection::Protected); !set) {
    return atPath(path, std::move(set).error());
  }
  return Ok();
}

Result<void> WindowsPlatform::KeepAccess(std::string_view old_path, std::string_view new_path) {
  auto old = system_->NamedSecurity(old_path);
  if (!old) {
    if (old.error().Is(ErrNotThere)) return Ok();
    return atPath(old_path, std::move(old).error());
  }
  if (!old->DACL || old->DACL->Null) return Ok();
  // An unprotected list keeps inheriting, now from the new file's folder.
  Protection protection = old->Protected.value_or(false) ? Protection::Protected : Protection::Unprotected;
  if (auto set = system_->SetNamedRules(new_path, *old->DACL, protection); !set) {
    return atPath(new_path, std::move(set).error());
  }
  return Ok();
}

Result<void> WindowsPlatform::TrustedProgram(std::string_view path, const std::vector<std::string>& accounts) {
  Options options{.Accounts = accounts};
  QV_ASSIGN_OR_RETURN(auto g, guard::newGuard(*this, options));
  if (!supported(path)) return Ok();
  QV_ASSIGN_OR_RETURN(Opened opened, system_->OpenPath(path, kReadControl | kReadAttributes));
  struct closer {
    System& system;
    Handle h;
    ~closer() { system.Close(h); }
  } close_on_return{*system_, opened.H};

  auto facts = factsOf(*system_, opened.H);
  if (!facts) return atPath(path, std::move(facts).error());
  if (facts->link || facts->folder) return notTrusted(path, "a link or a folder, no file of its own");
  if (!g->ownerTrusted(facts->owner)) {
    return notTrusted(path, "it belongs to " + g->lookup(facts->owner).name + ", not to SYSTEM or the Administrators");
  }
  auto security = system_->Security(opened.H);
  if (!security || !security->DACL) {
    Error cause = security ? Error("the security descriptor holds no access list") : std::move(security).error();
    return Error::Wrap(std::string(path) + ": access rules", std::move(cause));
  }
  if (auto who = g->openTo(*security->DACL, true)) return notTrusted(path, *who + " may write it");
  return Ok();
}

std::string WindowsPlatform::ServiceAccount(std::string_view service) {
  auto logon = system_->ServiceLogon(service);
  if (!logon || logon->empty() || base::EqualFoldASCII(*logon, "LocalSystem")) return "";
  std::string_view name = *logon;
  if (name.starts_with(".\\")) name.remove_prefix(2);
  auto sid = system_->LookupName(name);
  if (!sid || *sid == kSystemSID) return "";
  return *sid;
}

}  // namespace quorvane::winacl
