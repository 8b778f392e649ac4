// Amazon Route 53 (API 2013-04-01), requests signed with AWS Signature
// Version 4; optionally through a role assumed with STS.

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>

#include "acme/providers/aws.h"
#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/signing.h"
#include "base/strings.h"
#include "base/wake.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kRoute53API = "https://route53.amazonaws.com";
constexpr std::string_view kSTSAPI = "https://sts.amazonaws.com";
constexpr std::string_view kRoute53Namespace = "https://route53.amazonaws.com/doc/2013-04-01/";

using XMLDoc = std::unique_ptr<pugi::xml_document>;

std::string ErrorCode(const pugi::xml_document& doc) {
  return doc.child("ErrorResponse").child("Error").child_value("Code");
}

class route53Provider final : public DNSProvider {
 public:
  struct Config {
    std::string Base, STSBase, Region;
    SigV4Credentials Creds;
    std::string RoleARN, ExternalID;
    std::string HostedZoneID;
    bool Private = false, WaitInSync = false;
    int TTL = 10, MaxRetries = 3;
    PropagationTiming Timing;
  };

  route53Provider(Config c, const base::Clock& clock) : c_(std::move(c)), clock_(clock), api_("route53", std::chrono::seconds(30)) {
    api_.SetErrorText([](const httpc::Response& res) {
      pugi::xml_document doc;
      if (!doc.load_buffer(res.Body.data(), res.Body.size())) return std::string();
      auto err = doc.child("ErrorResponse").child("Error");
      std::string code = err.child_value("Code");
      std::string msg = err.child_value("Message");
      return code.empty() ? msg : msg + " (" + code + ")";
    });
  }

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, true); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, false); }
  PropagationTiming Timing() const override { return c_.Timing; }

 private:
  struct recordSet {
    int TTL = 0;
    std::vector<std::string> Values;
  };

  // One signed call; throttling and server errors are retried a bounded
  // number of times with growing pauses.
  Result<XMLDoc> Call(const base::Context& ctx, std::string_view step, const std::string& base, std::string_view service,
                      const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& query, const std::string& body,
                      std::string_view content_type) {
    QV_RETURN_IF_ERROR(Credentials(ctx));
    for (int attempt = 0;; attempt++) {
      auto signed_req = SignedAWSRequest({.Method = method, .Base = base, .Path = path, .Query = query, .Body = body,
                                          .ContentType = std::string(content_type), .Header = {}},
                                         creds_, service == "route53" ? "us-east-1" : c_.Region, service, clock_.Now());
      if (!signed_req) return api_.Fail(step, signed_req.error().Message());
      httpc::Request req = std::move(*signed_req);
      QV_ASSIGN_OR_RETURN(httpc::Response res, api_.Send(ctx, step, std::move(req)));
      auto doc = std::make_unique<pugi::xml_document>();
      bool parsed = static_cast<bool>(doc->load_buffer(res.Body.data(), res.Body.size()));
      if (res.Status >= 200 && res.Status <= 299) {
        if (!parsed) return api_.Fail(step, "the answer is no XML: " + BodySnippet(res.Body));
        return doc;
      }
      std::string code = parsed ? ErrorCode(*doc) : "";
      bool retry = res.Status == 429 || res.Status >= 500 || code == "Throttling" || code == "PriorRequestNotComplete";
      if (!retry || attempt >= c_.MaxRetries) return api_.StatusError(step, res);
      auto pause = std::min(std::chrono::seconds(1) * (1 << std::min(attempt, 4)), std::chrono::seconds(10));
      if (!base::Sleep(ctx, clock_, pause)) return *ctx.Err();
    }
  }

  // Static keys as given; with a role, keys of that role from STS.
  Result<void> Credentials(const base::Context& ctx) {
    if (c_.RoleARN.empty() || assumed_) return Ok();
    assumed_ = true;
    std::vector<std::pair<std::string, std::string>> form = {{"Action", "AssumeRole"},
                                                             {"Version", "2011-06-15"},
                                                             {"RoleArn", c_.RoleARN},
                                                             {"RoleSessionName", "quorvane"}};
    if (!c_.ExternalID.empty()) form.emplace_back("ExternalId", c_.ExternalID);
    QV_ASSIGN_OR_RETURN(XMLDoc doc, Call(ctx, "assume role", c_.STSBase, "sts", "POST", "/", {}, FormBody(form),
                                         "application/x-www-form-urlencoded"));
    auto creds = doc->child("AssumeRoleResponse").child("AssumeRoleResult").child("Credentials");
    SigV4Credentials role{creds.child_value("AccessKeyId"), creds.child_value("SecretAccessKey"),
                          creds.child_value("SessionToken")};
    if (role.AccessKeyID.empty() || role.SecretAccessKey.empty()) {
      assumed_ = false;
      return api_.Fail("assume role", "the answer holds no credentials");
    }
    creds_ = std::move(role);
    return Ok();
  }

  Result<std::string> HostedZone(const base::Context& ctx, std::string_view fqdn) {
    if (!c_.HostedZoneID.empty()) return c_.HostedZoneID;
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(XMLDoc doc, Call(ctx, "find hosted zone", c_.Base, "route53", "GET",
                                           "/2013-04-01/hostedzonesbyname",
                                           {{"dnsname", candidate}, {"maxitems", "100"}}, "", ""));
      for (auto z : doc->child("ListHostedZonesByNameResponse").child("HostedZones").children("HostedZone")) {
        if (Dotless(z.child_value("Name")) != candidate) continue;
        bool is_private = std::string_view(z.child("Config").child_value("PrivateZone")) == "true";
        if (is_private != c_.Private) continue;
        std::string id = z.child_value("Id");
        if (id.starts_with("/hostedzone/")) id = id.substr(12);
        if (!id.empty()) return id;
      }
    }
    return api_.Fail("find hosted zone", std::string(c_.Private ? "no private" : "no public") +
                                             " hosted zone of this account holds " + Dotless(fqdn));
  }

  Result<recordSet> ReadSet(const base::Context& ctx, const std::string& zone, const std::string& name) {
    QV_ASSIGN_OR_RETURN(XMLDoc doc, Call(ctx, "read TXT records", c_.Base, "route53", "GET",
                                         "/2013-04-01/hostedzone/" + zone + "/rrset",
                                         {{"name", name}, {"type", "TXT"}, {"maxitems", "1"}}, "", ""));
    recordSet set;
    for (auto rs : doc->child("ListResourceRecordSetsResponse").child("ResourceRecordSets").children("ResourceRecordSet")) {
      if (!base::EqualFoldASCII(Dotless(rs.child_value("Name")), Dotless(name))) continue;
      if (std::string_view(rs.child_value("Type")) != "TXT") continue;
      set.TTL = std::atoi(rs.child_value("TTL"));
      for (auto r : rs.child("ResourceRecords").children("ResourceRecord")) set.Values.emplace_back(r.child_value("Value"));
    }
    return set;
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, bool add) {
    const std::string step = add ? "add TXT record" : "remove TXT record";
    QV_ASSIGN_OR_RETURN(std::string zone, HostedZone(ctx, ch.FQDN));
    std::string name = Dotless(ch.FQDN) + ".";
    QV_ASSIGN_OR_RETURN(recordSet current, ReadSet(ctx, zone, name));
    std::string value = Quoted(ch.Value);
    auto it = std::find(current.Values.begin(), current.Values.end(), value);
    if (add == (it != current.Values.end())) return Ok();

    std::string action = "UPSERT";
    recordSet next = current;
    if (add) {
      next.Values.push_back(value);
      next.TTL = c_.TTL;
    } else {
      next.Values.erase(next.Values.begin() + (it - current.Values.begin()));
      // A deletion names the set exactly as it stands.
      if (next.Values.empty()) {
        action = "DELETE";
        next = current;
      }
    }

    pugi::xml_document doc;
    auto root = doc.append_child("ChangeResourceRecordSetsRequest");
    root.append_attribute("xmlns") = std::string(kRoute53Namespace).c_str();
    auto batch = root.append_child("ChangeBatch");
    batch.append_child("Comment").text() = "ACME DNS-01 challenge";
    auto change = batch.append_child("Changes").append_child("Change");
    change.append_child("Action").text() = action.c_str();
    auto rs = change.append_child("ResourceRecordSet");
    rs.append_child("Name").text() = name.c_str();
    rs.append_child("Type").text() = "TXT";
    rs.append_child("TTL").text() = next.TTL;
    auto records = rs.append_child("ResourceRecords");
    for (const auto& v : next.Values) records.append_child("ResourceRecord").append_child("Value").text() = v.c_str();
    std::ostringstream body;
    doc.save(body, "", pugi::format_raw);

    QV_ASSIGN_OR_RETURN(XMLDoc answer, Call(ctx, step, c_.Base, "route53", "POST",
                                            "/2013-04-01/hostedzone/" + zone + "/rrset/", {}, body.str(), "text/xml"));
    if (!c_.WaitInSync || !add) return Ok();
    std::string change_id = answer->child("ChangeResourceRecordSetsResponse").child("ChangeInfo").child_value("Id");
    if (change_id.starts_with("/change/")) change_id = change_id.substr(8);
    base::Time deadline = clock_.Now() + c_.Timing.Timeout;
    while (true) {
      QV_ASSIGN_OR_RETURN(XMLDoc state, Call(ctx, "wait for the change", c_.Base, "route53", "GET",
                                             "/2013-04-01/change/" + change_id, {}, "", ""));
      if (std::string_view(state->child("GetChangeResponse").child("ChangeInfo").child_value("Status")) == "INSYNC") {
        return Ok();
      }
      if (clock_.Now() >= deadline) return api_.Fail("wait for the change", "not in sync in time");
      if (!base::Sleep(ctx, clock_, c_.Timing.Interval)) return *ctx.Err();
    }
  }

  Config c_;
  const base::Clock& clock_;
  API api_;
  SigV4Credentials creds_{c_.Creds};
  bool assumed_ = false;
};

}  // namespace

DNSProviderFactory Route53Factory(const BuiltinOptions& options) {
  return MakeFactory("route53", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    route53Provider::Config c;
    QV_ASSIGN_OR_RETURN(c.Creds, ReadAWSCredentials(b, "route53", ProfileVariable::Read));
    c.Region = b.V.Or("AWS_REGION", "us-east-1");
    c.RoleARN = b.V.Or("AWS_ASSUME_ROLE_ARN", "");
    c.ExternalID = b.V.Or("AWS_EXTERNAL_ID", "");
    c.HostedZoneID = b.V.Or("AWS_HOSTED_ZONE_ID", "");
    if (c.HostedZoneID.starts_with("/hostedzone/")) c.HostedZoneID = c.HostedZoneID.substr(12);
    QV_ASSIGN_OR_RETURN(c.Private, b.V.Bool("AWS_PRIVATE_ZONE", false));
    QV_ASSIGN_OR_RETURN(c.WaitInSync, b.V.Bool("AWS_WAIT_FOR_RECORD_SETS_CHANGED", true));
    QV_ASSIGN_OR_RETURN(c.TTL, b.V.Int("AWS_TTL", 10));
    QV_ASSIGN_OR_RETURN(c.MaxRetries, b.V.Int("AWS_MAX_RETRIES", 3));
    c.MaxRetries = std::min(c.MaxRetries, 10);
    QV_ASSIGN_OR_RETURN(c.Timing, TimingOf(b.V, "AWS", 120, 4));
    c.Base = b.BaseURL("route53", kRoute53API);
    c.STSBase = b.BaseURL("route53", kSTSAPI);
    return std::unique_ptr<DNSProvider>(std::make_unique<route53Provider>(std::move(c), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
