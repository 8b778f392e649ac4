#include "web/views/agents.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agentsetup/yaml.h"
#include "base/strings.h"
#include "web/views/found.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {
namespace {

bool loopback(std::string_view addr) { return addr.starts_with("127.") || addr == "::1"; }

bool hasCapability(const std::vector<std::string>& caps, std::string_view cap) {
  return std::ranges::find(caps, cap) != caps.end();
}

}  // namespace

std::string AgentRow::Code() const {
  if (Number <= 0) return "";
  return fmt::format("A{:03d}", Number);
}

std::string AgentRow::IP() const {
  if (!Addresses.empty()) return Addresses.front();
  if (RemoteAddr.empty() || loopback(RemoteAddr)) return "";
  return RemoteAddr;
}

std::string AgentRow::AddressList() const {
  std::vector<std::string> list = Addresses;
  if (!RemoteAddr.empty() && !loopback(RemoteAddr) && std::ranges::find(list, RemoteAddr) == list.end()) {
    list.push_back(RemoteAddr);
  }
  return base::Join(list, ", ");
}

std::string AgentRow::HostLabel() const {
  bool dotted = Hostname.find('.') != std::string::npos;
  return base::ToUpperASCII(dotted || FQDN.empty() ? Hostname : FQDN);
}

std::string AgentRow::DisplayName() const {
  if (!Name.empty()) return Name;
  if (!Application.empty()) {
    if (Hostname.empty()) return Application;
    return Application + " (" + HostLabel() + ")";
  }
  if (!Hostname.empty()) return HostLabel();
  return ID;
}

bool AgentRow::HasCustomName() const { return !Name.empty() && Name != Hostname; }

bool AgentRow::IsCertifiedApp() const { return hasCapability(Capabilities, "certified-app"); }

bool AgentRow::OwnVersions() const {
  return hasCapability(Capabilities, "glimmerant") || hasCapability(Capabilities, "certified-app");
}

bool AgentRow::Outdated() const { return !ServerVersion.empty() && Version != ServerVersion && !OwnVersions(); }

std::string AgentRow::ApplicationLabel(std::string_view generic, std::string_view glimmerant) const {
  if (!Application.empty()) return Application;
  if (hasCapability(Capabilities, "glimmerant")) return std::string(glimmerant);
  return std::string(generic);
}

std::string AgentRow::ApplicationTitle(std::string_view title) const {
  return IsCertifiedApp() ? std::string(title) : std::string();
}

std::string AgentRow::LastSeenIn(const base::Context& ctx) const {
  if (base::IsZero(LastSeen)) return T(ctx, "agents.never");
  return dateTimeIn(ctx, LastSeen);
}

std::string AgentRow::CreatedIn(const base::Context& ctx) const {
  if (base::IsZero(CreatedAt)) return "\u2014";
  return dateTimeIn(ctx, CreatedAt);
}

std::string_view AgentRow::statusClass() const {
  if (Status == "online") return "bg-ok-bg text-ok ring-ok/25";
  return "bg-crit-bg text-crit ring-crit/25";
}

std::string EnrollInfo::YAML() const {
  std::string out = "agent:\n";
  out += "  server_url: " + agentsetup::QuoteYAML(ServerURL) + "\n";
  out += "  enroll_token: " + agentsetup::QuoteYAML(Token) + "\n";
  if (AgentPort && !Fingerprint.empty()) {
    out += "  server_ca_fingerprint: " + agentsetup::QuoteYAML(Fingerprint) + "\n";
  }
  return out;
}

bool InstallJob::Running() const { return base::IsZero(Finished); }

bool InstallJob::AwaitsHostKey() const { return !HostKeyFingerprint.empty(); }

std::string InstallJob::HostKeyCommand() const {
  std::string_view file;
  if (HostKeyType == "ssh-ed25519") {
    file = "ed25519";
  } else if (HostKeyType == "ssh-rsa") {
    file = "rsa";
  } else if (HostKeyType.starts_with("ecdsa-")) {
    file = "ecdsa";
  } else {
    return "cat /etc/ssh/ssh_host_*_key.pub | ssh-keygen -lf -";
  }
  return fmt::format("ssh-keygen -lf /etc/ssh/ssh_host_{}_key.pub", file);
}

std::string InstallJob::LogIn(const base::Context& ctx) const {
  if (Log.empty()) return base::Join(Lines, "\n");
  std::string lang = uiLang(ctx);
  std::string out;
  for (std::size_t i = 0; i < Log.size(); i++) {
    if (i > 0) out += '\n';
    out += Log[i].In(lang);
  }
  return out;
}

std::string AgentApp::ExpiresIn(const base::Context& ctx) const { return dateTimeIn(ctx, CertExpires); }

std::string_view AgentApp::ExpiryClass(const base::Clock& clock) const {
  auto left = nanosBetween(clock.Now(), CertExpires);
  if (left <= 0) return "text-crit";
  if (left < std::chrono::nanoseconds(std::chrono::hours(24 * 30)).count()) return "text-warn";
  return "text-slate-200";
}

std::string AgentApp::SuggestQuery() const {
  if (SuggestType.empty()) return "";
  return FindQuery(Index, Scan);
}

std::int64_t AgentDetail::BulkCount() const {
  return std::ranges::count_if(Apps, [](const AgentApp& a) { return !a.Bulk.empty(); });
}

bool AgentDetail::BulkCreates() const {
  return std::ranges::any_of(Apps, [](const AgentApp& a) { return a.Bulk == "create"; });
}

std::string AgentDetail::ScanStamp() const { return views::ScanStamp(ScannedAt); }

std::string AgentDetail::ScannedIn(const base::Context& ctx) const { return dateTimeIn(ctx, ScannedAt); }

std::vector<AgentApp> AgentDetail::AppsIn(std::string_view fold) const {
  std::vector<AgentApp> out;
  for (const auto& a : Apps) {
    bool in = false;
    if (fold == "ignored") {
      in = a.Ignored;
    } else if (fold == "internal") {
      in = a.Internal && !a.Ignored;
    } else if (fold.empty()) {
      in = !a.Ignored && !a.Internal;
    }
    if (in) out.push_back(a);
  }
  return out;
}

std::string createWithPreset(const AgentApp& app) {
  if (app.SuggestType.empty()) return app.CreateURL;
  return app.CreateURL + "&preset=" + queryEscape(FindQuery(app.Index, app.Scan));
}

}  // namespace quorvane::web::views
