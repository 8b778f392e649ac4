// Namecheap's XML API. Its DNS hosts can only be written as a whole set,
// so every change reads the set, edits it and writes all of it back.

#include <pugixml.hpp>

#include <algorithm>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNamecheapAPI = "https://api.namecheap.com/xml.response";
constexpr std::string_view kNamecheapSandbox = "https://api.sandbox.namecheap.com/xml.response";
// Namecheap's own service that tells a client its public address, which
// every API call has to name (and the account has to allow).
constexpr std::string_view kNamecheapClientIP = "https://dynamicdns.park-your-domain.com/getip";

struct namecheapHost {
  std::string Name, Type, Address, MXPref, TTL;
};

bool SameName(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// Children by name in any letter case: the API writes "host" where its
// documentation says "Host".
std::vector<pugi::xml_node> ChildrenNamed(pugi::xml_node parent, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (auto c : parent.children()) {
    if (SameName(c.name(), name)) out.push_back(c);
  }
  return out;
}

pugi::xml_node ChildNamed(pugi::xml_node parent, std::string_view name) {
  for (auto c : parent.children()) {
    if (SameName(c.name(), name)) return c;
  }
  return {};
}

class namecheapProvider final : public RewritingProvider {
 public:
  namecheapProvider(std::string base, std::string ip_url, std::string user, std::string key, int ttl,
                    PropagationTiming timing, API api)
      : RewritingProvider(std::move(base), {.TTL = ttl, .Timing = timing, .Api = std::move(api)}),
        ip_url_(std::move(ip_url)), user_(std::move(user)), key_(std::move(key)) {}

 private:
  using XMLDoc = std::unique_ptr<pugi::xml_document>;

  Result<std::string> ClientIP(const base::Context& ctx) {
    if (client_ip_.empty()) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, "find the public address", Get(ip_url_)));
      std::string ip(base::TrimSpace(res.Body));
      if (ip.empty() || ip.size() > 45 || ip.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
        return api_.Fail("find the public address", "not an address: " + BodySnippet(res.Body));
      }
      client_ip_ = ip;
    }
    return client_ip_;
  }

  // One command; the answer's CommandResponse, or the API's own errors.
  Result<XMLDoc> Command(const base::Context& ctx, const std::string& command,
                         std::vector<std::pair<std::string, std::string>> args) {
    QV_ASSIGN_OR_RETURN(std::string ip, ClientIP(ctx));
    std::vector<std::pair<std::string, std::string>> form = {
        {"ApiUser", user_}, {"ApiKey", key_}, {"UserName", user_}, {"ClientIp", ip}, {"Command", command}};
    for (auto& a : args) form.push_back(std::move(a));
    httpc::Request req;
    req.Method = "POST";
    req.URL = base_;
    req.Body = FormBody(form);
    req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, command, std::move(req)));
    auto doc = std::make_unique<pugi::xml_document>();
    if (!doc->load_buffer(res.Body.data(), res.Body.size())) {
      return api_.Fail(command, "the answer is no XML: " + BodySnippet(res.Body));
    }
    auto root = ChildNamed(*doc, "ApiResponse");
    if (!root) return api_.Fail(command, "the answer is no API response: " + BodySnippet(res.Body));
    if (!SameName(root.attribute("Status").value(), "OK")) {
      std::string why;
      for (auto e : ChildrenNamed(ChildNamed(root, "Errors"), "Error")) {
        if (!why.empty()) why += "; ";
        why += std::string(e.child_value()) + " (" + e.attribute("Number").value() + ")";
      }
      return api_.Fail(command, why.empty() ? "the request failed" : why);
    }
    return doc;
  }

  Result<std::string> FindDomain(const base::Context& ctx, std::string_view fqdn) {
    std::vector<std::string> names;
    for (int page = 1;; page++) {
      if (page > kMaxPages) return api_.Fail("list domains", "too many pages");
      QV_ASSIGN_OR_RETURN(XMLDoc doc, Command(ctx, "namecheap.domains.getList",
                                              {{"Page", std::to_string(page)}, {"PageSize", "100"}}));
      auto response = ChildNamed(ChildNamed(*doc, "ApiResponse"), "CommandResponse");
      for (auto d : ChildrenNamed(ChildNamed(response, "DomainGetListResult"), "Domain")) {
        names.push_back(Dotless(d.attribute("Name").value()));
      }
      auto paging = ChildNamed(response, "Paging");
      long long total = std::atoll(ChildNamed(paging, "TotalItems").child_value());
      long long size = std::atoll(ChildNamed(paging, "PageSize").child_value());
      if (size <= 0 || static_cast<long long>(page) * size >= total) break;
    }
    auto best = LongestZone(fqdn, names);
    if (!best) return api_.Fail("find domain", "no domain of this account holds " + Dotless(fqdn));
    return *best;
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    const bool add = change == SetChange::Add;
    QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, ch.FQDN));
    auto dot = domain.find('.');
    if (dot == std::string::npos) return api_.Fail("split domain", "no top-level domain in " + domain);
    std::string sld = domain.substr(0, dot), tld = domain.substr(dot + 1);

    QV_ASSIGN_OR_RETURN(XMLDoc doc, Command(ctx, "namecheap.domains.dns.getHosts", {{"SLD", sld}, {"TLD", tld}}));
    auto result = ChildNamed(ChildNamed(ChildNamed(*doc, "ApiResponse"), "CommandResponse"), "DomainDNSGetHostsResult");
    if (!result) return api_.Fail("namecheap.domains.dns.getHosts", "the answer holds no host list");
    if (SameName(result.attribute("IsUsingOurDNS").value(), "false")) {
      return api_.Fail("namecheap.domains.dns.getHosts", domain + " does not use Namecheap's name servers");
    }
    std::string email_type = result.attribute("EmailType").value();
    std::vector<namecheapHost> hosts;
    for (auto h : ChildrenNamed(result, "host")) {
      hosts.push_back({h.attribute("Name").value(), h.attribute("Type").value(), h.attribute("Address").value(),
                       h.attribute("MXPref").value(), h.attribute("TTL").value()});
    }

    std::string rel = RelativeName(Dotless(ch.FQDN), domain);
    if (rel.empty()) rel = "@";
    auto match = [&](const namecheapHost& h) {
      return SameName(h.Type, "TXT") && SameName(h.Name, rel) && h.Address == ch.Value;
    };
    bool present = std::any_of(hosts.begin(), hosts.end(), match);
    if (add == present) return Ok();
    if (add) {
      hosts.push_back({rel, "TXT", ch.Value, "10", std::to_string(ttl_)});
    } else {
      std::erase_if(hosts, match);
    }

    std::vector<std::pair<std::string, std::string>> args = {{"SLD", sld}, {"TLD", tld}};
    bool has_mx = false;
    for (std::size_t i = 0; i < hosts.size(); i++) {
      std::string n = std::to_string(i + 1);
      const auto& h = hosts[i];
      args.emplace_back("HostName" + n, h.Name);
      args.emplace_back("RecordType" + n, h.Type);
      args.emplace_back("Address" + n, h.Address);
      args.emplace_back("MXPref" + n, h.MXPref.empty() ? "10" : h.MXPref);
      args.emplace_back("TTL" + n, h.TTL.empty() ? "1800" : h.TTL);
      if (SameName(h.Type, "MX")) has_mx = true;
    }
    // Mail settings survive the rewrite only when they are named again.
    if (!email_type.empty()) {
      args.emplace_back("EmailType", email_type);
    } else if (has_mx) {
      args.emplace_back("EmailType", "MX");
    }
    QV_ASSIGN_OR_RETURN(XMLDoc set, Command(ctx, "namecheap.domains.dns.setHosts", std::move(args)));
    auto done = ChildNamed(ChildNamed(ChildNamed(*set, "ApiResponse"), "CommandResponse"), "DomainDNSSetHostsResult");
    if (!SameName(done.attribute("IsSuccess").value(), "true")) {
      return api_.Fail("namecheap.domains.dns.setHosts", "the hosts were not written");
    }
    return Ok();
  }

  std::string ip_url_, user_, key_;
  std::string client_ip_;
};

}  // namespace

DNSProviderFactory NamecheapFactory(const BuiltinOptions& options) {
  return MakeFactory("namecheap", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("NAMECHEAP_API_USER"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("NAMECHEAP_API_KEY"));
    QV_ASSIGN_OR_RETURN(bool sandbox, b.V.Bool("NAMECHEAP_SANDBOX", false));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("NAMECHEAP_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("NAMECHEAP_HTTP_TIMEOUT", 60));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "NAMECHEAP", 3600, 15));
    std::string base = b.BaseURL("namecheap", sandbox ? kNamecheapSandbox : kNamecheapAPI);
    std::string ip_url = b.BaseURL("namecheap-ip", kNamecheapClientIP);
    return std::unique_ptr<DNSProvider>(std::make_unique<namecheapProvider>(
        base, ip_url, user, key, ttl, timing, API("namecheap", timeout)));
  });
}

}  // namespace quorvane::acme::providers
