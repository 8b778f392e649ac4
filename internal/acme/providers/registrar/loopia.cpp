// Loopia's XML-RPC API (LoopiaAPI). Follows support.loopia.se/wiki/
// "LoopiaAPI – Översikt" and its method pages getDomains, getSubdomains,
// addSubdomain, getZoneRecords, addZoneRecord, removeZoneRecord and
// removeSubdomain, and the types record_obj and status: every method takes
// username, password and customer_number (empty for one's own account)
// first, and answers a status string ("OK", "AUTH_ERROR", ...) where it has
// nothing else to say.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/xmlrpc.h"

namespace quorvane::acme::providers {
namespace {

using xmlrpc::Value;

constexpr std::string_view kLoopiaAPI = "https://api.loopia.se/RPCSERV";

class loopiaProvider final : public RESTProvider {
 public:
  loopiaProvider(std::string base, RESTSettings settings, std::string user, std::string password)
      : RESTProvider(std::move(base), std::move(settings)), user_(std::move(user)), password_(std::move(password)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, ch.FQDN));
    const auto& [domain, sub] = where;
    if (sub != "@") {
      QV_ASSIGN_OR_RETURN(auto subs, List(ctx, "list subdomains", "getSubdomains", {Value::String(domain)}));
      bool known = false;
      for (const auto& s : subs) known = known || (s.Type() == Value::Kind::String && s.AsString() == sub);
      if (!known) {
        QV_RETURN_IF_ERROR(Status(ctx, "add subdomain", "addSubdomain", {Value::String(domain), Value::String(sub)}));
      }
    }
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, domain, sub, ch.Value));
    if (!ids.empty()) return Ok();
    Value record = Value::Struct({{"type", Value::String("TXT")},
                                  {"ttl", Value::Int(ttl_)},
                                  {"priority", Value::Int(0)},
                                  {"rdata", Value::String(ch.Value)},
                                  {"record_id", Value::Int(0)}});
    return Status(ctx, "add record", "addZoneRecord", {Value::String(domain), Value::String(sub), record});
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, ch.FQDN));
    const auto& [domain, sub] = where;
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, domain, sub, ch.Value));
    for (std::int32_t id : ids) {
      QV_RETURN_IF_ERROR(Status(ctx, "remove record", "removeZoneRecord",
                                {Value::String(domain), Value::String(sub), Value::Int(id)}));
    }
    if (ids.empty() || sub == "@") return Ok();
    // A subdomain left without records would linger in the account.
    QV_ASSIGN_OR_RETURN(auto left, List(ctx, "list records", "getZoneRecords", {Value::String(domain), Value::String(sub)}));
    if (!left.empty()) return Ok();
    return Status(ctx, "remove subdomain", "removeSubdomain", {Value::String(domain), Value::String(sub)});
  }

 private:
  Result<Value> Call(const base::Context& ctx, std::string_view step, std::string_view method, std::vector<Value> args) const {
    std::vector<Value> params = {Value::String(user_), Value::String(password_), Value::String("")};
    for (auto& a : args) params.push_back(std::move(a));
    return xmlrpc::Invoke(ctx, api_, step, base_, method, params);
  }

  // A method that answers a status; anything but "OK" fails with it.
  Result<void> Status(const base::Context& ctx, std::string_view step, std::string_view method,
                      std::vector<Value> args) const {
    QV_ASSIGN_OR_RETURN(auto v, Call(ctx, step, method, std::move(args)));
    if (v.Type() == Value::Kind::String && v.AsString() == "OK") return Ok();
    return api_.Fail(step, "the API answered " + Shown(v));
  }

  // A method that answers an array; a status in its place (alone, or as
  // the array's one item) is a failure.
  Result<std::vector<Value>> List(const base::Context& ctx, std::string_view step, std::string_view method,
                                  std::vector<Value> args) const {
    QV_ASSIGN_OR_RETURN(auto v, Call(ctx, step, method, std::move(args)));
    if (v.Type() != Value::Kind::Array) return api_.Fail(step, "the API answered " + Shown(v));
    if (v.Items().size() == 1 && IsStatus(v.Items()[0])) {
      return api_.Fail(step, "the API answered " + Shown(v.Items()[0]));
    }
    return v.Items();
  }

  // The documented status words, which no domain or subdomain name is.
  static bool IsStatus(const Value& v) {
    if (v.Type() != Value::Kind::String) return false;
    for (std::string_view s : {"AUTH_ERROR", "DOMAIN_OCCUPIED", "RATE_LIMITED", "BAD_INDATA", "UNKNOWN_ERROR",
                               "INSUFFICIENT_FUNDS"}) {
      if (v.AsString() == s) return true;
    }
    return false;
  }

  static std::string Shown(const Value& v) {
    if (v.Type() == Value::Kind::String) return BodySnippet(v.AsString());
    return "a value of another kind than documented";
  }

  // The account's domain of fqdn and the subdomain ("@" at the apex).
  Result<std::pair<std::string, std::string>> Locate(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto domains, List(ctx, "find zone", "getDomains", {}));
    std::vector<std::string> names;
    for (const auto& d : domains) {
      if (d.Type() != Value::Kind::Struct) return api_.Fail("find zone", "a domain is no domain_obj");
      names.push_back(Dotless(d.Text("domain")));
    }
    QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api_, fqdn, names));
    std::string sub = RelativeName(Dotless(fqdn), zone);
    return std::pair{zone, sub.empty() ? std::string("@") : sub};
  }

  // The ids of our TXT records at sub.
  Result<std::vector<std::int32_t>> Ours(const base::Context& ctx, const std::string& domain, const std::string& sub,
                                         const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto records, List(ctx, "list records", "getZoneRecords", {Value::String(domain), Value::String(sub)}));
    std::vector<std::int32_t> out;
    for (const auto& r : records) {
      const Value* id = r.Find("record_id");
      if (r.Type() != Value::Kind::Struct || !id || id->Type() != Value::Kind::Int) {
        return api_.Fail("list records", "a record is no record_obj with a record_id");
      }
      if (r.Text("type") == "TXT" && Unquoted(r.Text("rdata")) == value) out.push_back(id->AsInt());
    }
    return out;
  }

  std::string user_, password_;
};

}  // namespace

DNSProviderFactory LoopiaFactory(const BuiltinOptions& options) {
  return MakeFactory("loopia", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("LOOPIA_API_USER"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("LOOPIA_API_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string url, APIAddress(b, "LOOPIA_API_URL", "loopia", kLoopiaAPI));
    // The catalogue's defaults read as swapped (a 60 s wait polled every
    // 40 minutes); Loopia's name servers take minutes to pick changes up.
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "loopia", "LOOPIA",
                                                        {.TTL = 300, .HTTPTimeout = 60, .PropagationTimeout = 2400,
                                                         .PollingInterval = 60}));
    return std::unique_ptr<DNSProvider>(std::make_unique<loopiaProvider>(url, std::move(settings), user, password));
  });
}

}  // namespace quorvane::acme::providers
