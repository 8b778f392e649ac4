#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "i18n/casefold.h"
#include "winacl/system.h"

namespace quorvane::discover {
namespace {

constexpr int kMaxReparsePoints = 16;
constexpr std::string_view kEveryoneSID = "S-1-1-0";
constexpr std::string_view kAuthenticatedUsersSID = "S-1-5-11";
constexpr std::string_view kCreatorOwnerSID = "S-1-3-0";
constexpr std::string_view kLocalServiceSID = "S-1-5-19";
constexpr std::string_view kNetworkServiceSID = "S-1-5-20";

// Judges a Windows path and every folder above it from owners and access
// rules: the system, the administrators, the TrustedInstaller and the given
// service accounts are trusted; any other account that owns an entry or may
// change it makes the path untrusted.
class winTrust final : public truster {
 public:
  explicit winTrust(std::shared_ptr<winacl::System> system) : sys_(std::move(system)) {}

  std::optional<distrust> check(env&, std::string_view path, const std::vector<std::string>& accounts) override {
    std::string p(path);
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    if (p.size() < 3 || p[1] != ':' || p[2] != '\\') return std::nullopt;
    std::string key = i18n::ToLower(p);
    for (const auto& a : accounts) {
      key += '\0';
      key += i18n::ToLower(a);
    }
    if (auto it = cached_.find(key); it != cached_.end()) return it->second;
    std::vector<std::string> trusted = {std::string(winacl::kSystemSID), std::string(winacl::kAdminsSID),
                                        std::string(winacl::kTrustedInstallerSID)};
    for (const auto& a : accounts) {
      if (auto sid = accountSID(a); !sid.empty()) trusted.push_back(sid);
    }
    auto answer = walk(p, trusted);
    cached_.emplace(std::move(key), answer);
    return answer;
  }

  std::string owner(env&, std::string_view path) override {
    auto opened = sys_->OpenPath(path, winacl::kReadControl);
    if (!opened) return "";
    auto sid = sys_->Owner(opened->H);
    sys_->Close(opened->H);
    return sid ? accountName(*sid) : "";
  }

  std::pair<std::string, bool> process(env&, const listener& l) override {
    if (l.SID.empty()) return {i18n::MsgArg("msg.scan.untrusted.unknown_account"), false};
    const bool service = l.SID == winacl::kSystemSID || l.SID == kLocalServiceSID || l.SID == kNetworkServiceSID ||
                         l.SID == winacl::kAdminsSID;
    return {accountName(l.SID), service};
  }

 private:
  // The SID of a service account as the service list names it.
  std::string accountSID(const std::string& account) {
    if (auto it = sids_.find(account); it != sids_.end()) return it->second;
    std::string name = account;
    if (name.starts_with(".\\")) name = name.substr(2);
    const std::string lower = i18n::ToLower(name);
    std::string sid;
    if (lower == "localsystem" || lower == "nt authority\\system") {
      sid = winacl::kSystemSID;
    } else if (lower == "nt authority\\localservice" || lower == "localservice") {
      sid = kLocalServiceSID;
    } else if (lower == "nt authority\\networkservice" || lower == "networkservice") {
      sid = kNetworkServiceSID;
    } else if (lower.starts_with("s-1-")) {
      sid = sys_->CanonicalSID(name).value_or("");
    } else {
      sid = sys_->LookupName(name).value_or("");
    }
    sids_.emplace(account, sid);
    return sid;
  }

  std::string accountName(const std::string& sid) {
    if (auto it = names_.find(sid); it != names_.end()) return it->second;
    std::string name = sid;
    if (auto found = sys_->LookupSID(sid)) {
      name = found->Domain.empty() ? found->Name : found->Domain + "\\" + found->Name;
    }
    names_.emplace(sid, name);
    return name;
  }

  static bool Trusted(const std::vector<std::string>& trusted, std::string_view sid) {
    for (const auto& t : trusted) {
      if (base::EqualFoldASCII(t, sid)) return true;
    }
    return false;
  }

  distrust Writable(const std::string& path, std::string_view sid) {
    if (sid == kEveryoneSID || sid == winacl::kUsersSID || sid == kAuthenticatedUsersSID) {
      return {i18n::TextOf("msg.scan.untrusted.writable", path, i18n::MsgArg("msg.scan.untrusted.everyone"))};
    }
    return {i18n::TextOf("msg.scan.untrusted.writable", path,
                         i18n::MsgArg("msg.scan.untrusted.group", accountName(std::string(sid))))};
  }

  std::optional<distrust> entry(const std::string& path, const std::vector<std::string>& trusted) {
    auto unreadable = [&] { return distrust{i18n::TextOf("msg.scan.untrusted.unreadable", path)}; };
    auto opened = sys_->OpenPath(path, winacl::kReadControl);
    if (!opened) return unreadable();
    auto owner_sid = sys_->Owner(opened->H);
    auto security = sys_->Security(opened->H);
    sys_->Close(opened->H);
    if (!owner_sid || !security) return unreadable();
    if (!Trusted(trusted, *owner_sid)) {
      return distrust{i18n::TextOf("msg.scan.untrusted.owner", path, accountName(*owner_sid))};
    }
    // No access list at all, or a null one, lets everyone in.
    if (!security->DACL || security->DACL->Null) return Writable(path, kEveryoneSID);
    for (const auto& ace : security->DACL->Entries) {
      if (ace.Unreadable) return unreadable();
      if (ace.Type != winacl::kAllowRule || (ace.Mask & winacl::kChangeRights) == 0) continue;
      // Rules for the creator only ever reach entries made later, whose
      // owner is judged on its own.
      if (ace.SID == kCreatorOwnerSID || Trusted(trusted, ace.SID)) continue;
      return Writable(path, ace.SID);
    }
    return std::nullopt;
  }

  std::optional<distrust> walk(const std::string& path, const std::vector<std::string>& trusted) {
    std::vector<std::string_view> elements;
    for (auto el : base::Split(std::string_view(path).substr(3), "\\")) {
      if (!el.empty()) elements.push_back(el);
    }
    std::string reached = path.substr(0, 2) + "\\";
    int reparse = 0;
    for (std::size_t i = 0;; i++) {
      auto kind = sys_->Lstat(reached);
      if (!kind) {
        if (kind.error().Is(winacl::ErrNotThere)) return std::nullopt;
        return distrust{i18n::TextOf("msg.scan.untrusted.unreadable", reached)};
      }
      if (*kind == winacl::PathKind::Symlink || *kind == winacl::PathKind::Irregular) {
        if (++reparse > kMaxReparsePoints) return distrust{i18n::TextOf("msg.scan.untrusted.links", path)};
      }
      if (auto f = entry(reached, trusted)) return f;
      if (i >= elements.size()) return std::nullopt;
      if (!reached.ends_with("\\")) reached += "\\";
      reached += elements[i];
    }
  }

  std::shared_ptr<winacl::System> sys_;
  std::map<std::string, std::optional<distrust>> cached_;
  std::map<std::string, std::string> sids_;
  std::map<std::string, std::string> names_;
};

}  // namespace

std::shared_ptr<truster> newWinTrust(std::shared_ptr<winacl::System> system) {
  return std::make_shared<winTrust>(std::move(system));
}

}  // namespace quorvane::discover
