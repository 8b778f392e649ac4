// Stand-ins for the credential helpers of the DNS credential pages until
// they land; removed when they do.

#include "base/context.h"
#include "dns/dns.h"
#include "i18n/message.h"
#include "store/dns_credential_repo.h"
#include "httpd/request.h"
#include "web/certpages_internal.h"
#include "web/web_internal.h"
#include "web/views/credentials.h"
#include "web/views/forms.h"

namespace quorvane::web {

std::vector<views::DNSProviderOption> dnsProviderOptions(const base::Context& ctx) {
  std::vector<dns::Provider> all = dns::All();
  return views::DNSProviderOptionsOf(ctx, all);
}

std::vector<views::ProjectGroup> projectGroups(const std::vector<views::ProjectOption>& projects,
                                              std::vector<views::CertRow> rows) {
  std::vector<views::ProjectGroup> groups;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto& p : projects) {
    index.emplace(p.ID, groups.size());
    groups.push_back({.Project = p});
  }
  std::vector<views::CertRow> rest;
  for (auto& row : rows) {
    auto found = row.ProjectID.empty() ? index.end() : index.find(row.ProjectID);
    if (found == index.end()) {
      rest.push_back(std::move(row));
    } else {
      groups[found->second].Rows.push_back(std::move(row));
    }
  }
  if (!rest.empty() || projects.empty()) groups.push_back({.Rows = std::move(rest)});
  return groups;
}

Result<std::optional<store::DNSCredential>> Server::wizardCredential(const httpd::Request& r,
                                                                     const store::Certificate& cert) const {
  if (cert.ChallengeType != "dns-01") return std::optional<store::DNSCredential>{};
  auto user = userFrom(r.Context());
  if (!user || rank(user->Role) < rank("admin")) return i18n::E("err.cred.admin_only");
  return i18n::E("err.credentials_unavailable");
}

}  // namespace quorvane::web
