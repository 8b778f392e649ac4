// cPanel and WHM: the zone read whole, our TXT line added or removed by
// one mass edit against the zone's serial. Follows api.docs.cpanel.net:
// UAPI ("Authorization: cpanel <user>:<token>"; DomainInfo::list_domains,
// DNS::parse_zone, DNS::mass_edit_zone with zone, serial, add and remove)
// and WHM API 1 ("Authorization: whm <user>:<token>"; listzones,
// parse_dns_zone, mass_edit_dns_zone), where records carry base64 names
// and data and a line_index, and the SOA's third field is the serial.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "base/base64.h"

namespace quorvane::acme::providers {
namespace {

// UAPI answers {"status", "errors", "data"}; WHM API 1 {"metadata":
// {"result", "reason"}, "data"}.
std::string CPanelFailure(const nlohmann::json& j) {
  if (!j.is_object()) return "the answer is no object";
  if (j.contains("metadata") && j["metadata"].is_object()) {
    if (IntAt(j["metadata"], "result", 0) == 1) return "";
    std::string reason = StringAt(j["metadata"], "reason");
    return reason.empty() ? "the request failed" : reason;
  }
  if (IntAt(j, "status", 0) == 1) return "";
  if (j.contains("errors") && j["errors"].is_array() && !j["errors"].empty() && j["errors"][0].is_string()) {
    return j["errors"][0].get<std::string>();
  }
  return "the request failed: " + Shown(j);
}

std::string CPanelDecoded(const nlohmann::json& v) {
  if (!v.is_string()) return "";
  auto d = base::DecodeBase64(v.get<std::string>());
  return d ? *d : "";
}

class cpanelProvider final : public RESTProvider {
 public:
  cpanelProvider(std::string base, RESTSettings settings, bool whm)
      : RESTProvider(std::move(base), std::move(settings)), whm_(whm) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, true); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, false); }

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, bool add) const {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string fqdn = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "read zone", whm_ ? "parse_dns_zone" : "DNS/parse_zone", {{"zone", zone}}));
    const nlohmann::json* lines = nullptr;
    if (whm_ && j.contains("data") && j["data"].is_object() && j["data"].contains("payload")) lines = &j["data"]["payload"];
    if (!whm_ && j.contains("data")) lines = &j["data"];
    if (!lines || !lines->is_array()) return api_.Fail("read zone", "the answer holds no zone: " + Shown(j));
    std::string serial;
    std::vector<std::string> ours;
    for (const auto& l : *lines) {
      if (!l.is_object() || StringAt(l, "type") != "record") continue;
      std::string type = StringAt(l, "record_type");
      const auto& data = l.contains("data_b64") && l["data_b64"].is_array() ? l["data_b64"] : nlohmann::json::array();
      if (type == "SOA" && data.size() >= 3) serial = CPanelDecoded(data[2]);
      if (type != "TXT") continue;
      std::string name = Dotless(CPanelDecoded(l.value("dname_b64", nlohmann::json())));
      if (name != fqdn && name + "." + zone != fqdn && !(name.empty() && fqdn == zone)) continue;
      std::string text;
      for (const auto& part : data) text += CPanelDecoded(part);
      if (text == ch.Value) ours.push_back(IDOf(l, "line_index"));
    }
    if (serial.empty() || serial.find_first_not_of("0123456789") != std::string::npos) {
      return api_.Fail("read zone", "the zone has no serial");
    }
    if (add == !ours.empty()) return Ok();
    std::vector<std::pair<std::string, std::string>> edit = {{"zone", zone}, {"serial", serial}};
    if (add) {
      std::string rel = RelativeName(fqdn, zone);
      nlohmann::json line = {{"dname", rel.empty() ? zone + "." : rel}, {"ttl", ttl_}, {"record_type", "TXT"},
                             {"data", {ch.Value}}};
      edit.emplace_back("add", line.dump());
    } else {
      for (const auto& index : ours) {
        if (index.empty()) return api_.Fail("read zone", "a TXT line has no line_index");
        edit.emplace_back("remove", index);
      }
    }
    QV_RETURN_IF_ERROR(Call(ctx, add ? "create record" : "delete record",
                            whm_ ? "mass_edit_dns_zone" : "DNS/mass_edit_zone", edit));
    return Ok();
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view function,
                              const std::vector<std::pair<std::string, std::string>>& args) const {
    std::string url = base_ + (whm_ ? "/json-api/" : "/execute/") + std::string(function) + "?";
    auto all = args;
    if (whm_) all.insert(all.begin(), {"api.version", "1"});
    url += FormBody(all);
    return api_.JSON(ctx, step, Get(std::move(url)));
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "find zone", whm_ ? "listzones" : "DomainInfo/list_domains", {}));
    std::vector<std::string> zones;
    const auto& data = j.contains("data") ? j["data"] : nlohmann::json();
    if (whm_) {
      if (data.is_object() && data.contains("zone") && data["zone"].is_array()) {
        for (const auto& z : data["zone"]) zones.push_back(StringAt(z, "domain"));
      }
    } else if (data.is_object()) {
      zones.push_back(StringAt(data, "main_domain"));
      for (const char* kind : {"addon_domains", "sub_domains", "parked_domains"}) {
        if (!data.contains(kind) || !data[kind].is_array()) continue;
        for (const auto& d : data[kind]) {
          if (d.is_string()) zones.push_back(d.get<std::string>());
        }
      }
    }
    return FindZoneInListing(api_, fqdn, zones);
  }

  bool whm_;
};

}  // namespace

DNSProviderFactory CPanelFactory(const BuiltinOptions& options) {
  return MakeFactory("cpanel", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "cpanel", "CPANEL_BASE_URL"));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("CPANEL_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("CPANEL_TOKEN"));
    std::string mode = b.V.Or("CPANEL_MODE", "cpanel");
    if (mode != "cpanel" && mode != "whm") return Error("cpanel: CPANEL_MODE: cpanel or whm");
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "cpanel", "CPANEL", {.TTL = 300, .PropagationTimeout = 120}));
    settings.Api.SetToken("Authorization", mode, user + ":" + token);
    settings.Api.SetAnswerCheck(CPanelFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      auto j = ParseBounded(res.Body);
      return j.is_object() ? CPanelFailure(j) : "";
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<cpanelProvider>(std::move(base), std::move(settings), mode == "whm"));
  });
}

}  // namespace quorvane::acme::providers
