#include "config/keys_internal.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "base/file.h"
#include "base/strings.h"

namespace quorvane::config {
namespace {

template <auto Section, auto Field>
FieldRef FieldAt(Config& c) {
  return &((c.*Section).*Field);
}

template <auto Section, auto Sub, auto Field>
FieldRef FieldAt(Config& c) {
  return &(((c.*Section).*Sub).*Field);
}

using Strings = std::vector<std::string>;
constexpr bool kFixed = false;  // the environment cannot set the key

PagePlace OnPage(std::string_view group, int order, std::string_view kind, std::vector<std::string> options = {}) {
  return PagePlace{.Group = group, .Order = order, .Kind = kind, .Options = std::move(options)};
}

std::vector<KeyDesc> BuildKeys() {
  using C = Config;
  std::vector<KeyDesc> k = {
      {"logging.level", FieldAt<&C::Logging, &Logging::Level>, "info", true, "QUORVANE_LOG_LEVEL",
       OnPage("logging", 1, "select", {"debug", "info", "warn", "error"})},
      {"logging.format", FieldAt<&C::Logging, &Logging::Format>, "text", true, "QUORVANE_LOG_FORMAT",
       OnPage("logging", 2, "select", {"text", "json"})},
      {"database.driver", FieldAt<&C::Database, &Database::Driver>, "sqlite"},
      {"database.dsn", FieldAt<&C::Database, &Database::DSN>, "quorvane.db", true, "QUORVANE_DB_DSN", OnPage("server", 8, "text")},
      {"server.http_addr", FieldAt<&C::Server, &Server::HTTPAddr>, "127.0.0.1:443", true, "QUORVANE_HTTP_ADDR",
       OnPage("web", 1, "listen")},
      {"server.data_dir", FieldAt<&C::Server, &Server::DataDir>, "data", true, "QUORVANE_DATA_DIR", OnPage("server", 7, "text")},
      {"server.renew_interval", FieldAt<&C::Server, &Server::RenewInterval>, "1h", true, "", OnPage("server", 3, "text")},
      {"server.deploy_retry_interval", FieldAt<&C::Server, &Server::DeployRetryInterval>, "5m", true, "",
       OnPage("server", 4, "text")},
      {"server.deploy_retry_max_interval", FieldAt<&C::Server, &Server::DeployRetryMaxInterval>, "6h", true, "",
       OnPage("server", 5, "text")},
      {"server.deploy_retries", FieldAt<&C::Server, &Server::DeployRetries>, std::int64_t{0}, true, "", OnPage("server", 6, "int")},
      {"server.master_key", FieldAt<&C::Server, &Server::MasterKey>, "", true, "QUORVANE_MASTER_KEY"},
      {"server.api_token", FieldAt<&C::Server, &Server::APIToken>, "", true, "QUORVANE_API_TOKEN", OnPage("auth", 2, "secret")},
      {"server.tls_cert", FieldAt<&C::Server, &Server::TLSCert>, "", true, "", OnPage("server", 1, "text")},
      {"server.tls_key", FieldAt<&C::Server, &Server::TLSKey>, "", true, "", OnPage("server", 2, "text")},
      {"server.challenge_http_iface", FieldAt<&C::Server, &Server::ChallengeHTTPIface>, "", true, "",
       OnPage("challenge", 1, "text")},
      {"server.challenge_http_port", FieldAt<&C::Server, &Server::ChallengeHTTPPort>, "", true, "",
       OnPage("challenge", 2, "text")},
      {"server.dns_resolvers", FieldAt<&C::Server, &Server::DNSResolvers>, Strings{"cloudflare", "google", "quad9"}, true,
       "QUORVANE_DNS_RESOLVERS", OnPage("challenge", 3, "list")},
      {"server.update_feed_url", FieldAt<&C::Server, &Server::UpdateFeedURL>, "", kFixed},
      {"auth.local_admin_user", FieldAt<&C::Auth, &Auth::LocalAdminUser>, "admin", true, "QUORVANE_ADMIN_USER",
       OnPage("auth", 1, "text")},
      {"auth.local_admin_password_hash", FieldAt<&C::Auth, &Auth::LocalAdminPasswordHash>, "", true,
       "QUORVANE_ADMIN_PASSWORD_HASH"},
      {"auth.local_admin_password", FieldAt<&C::Auth, &Auth::LocalAdminPassword>, "", true, "QUORVANE_ADMIN_PASSWORD"},
      {"auth.local_admin_must_change", FieldAt<&C::Auth, &Auth::LocalAdminMustChange>, false, kFixed},
      {"auth.session_ttl", FieldAt<&C::Auth, &Auth::SessionTTL>, "12h", true, "", OnPage("web", 2, "text")},
      {"auth.ldap.url", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::URL>, "", true, "QUORVANE_LDAP_URL", OnPage("ldap", 1, "text")},
      {"auth.ldap.start_tls", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::StartTLS>, false, true, "", OnPage("ldap", 2, "bool")},
      {"auth.ldap.insecure_skip_verify", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::InsecureSkipVerify>, false, true, "",
       OnPage("ldap", 3, "bool")},
      {"auth.ldap.bind_dn", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::BindDN>, "", true, "QUORVANE_LDAP_BIND_DN",
       OnPage("ldap", 4, "text")},
      {"auth.ldap.bind_password", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::BindPassword>, "", true,
       "QUORVANE_LDAP_BIND_PASSWORD", OnPage("ldap", 5, "secret")},
      {"auth.ldap.base_dn", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::BaseDN>, "", true, "QUORVANE_LDAP_BASE_DN",
       OnPage("ldap", 6, "text")},
      {"auth.ldap.user_filter", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::UserFilter>, "", true, "", OnPage("ldap", 7, "text")},
      {"auth.ldap.admin_group", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::AdminGroup>, "", true, "", OnPage("ldap", 8, "text")},
      {"auth.ldap.viewer_group", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::ViewerGroup>, "", true, "", OnPage("ldap", 9, "text")},
      {"auth.ldap.operator_group", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::OperatorGroup>, "", kFixed},
      {"auth.ldap.default_role", FieldAt<&C::Auth, &Auth::LDAP, &LDAP::DefaultRole>, "", true, "",
       OnPage("ldap", 10, "select", {"none", "viewer"})},
      {"agent.server_url", FieldAt<&C::Agent, &Agent::ServerURL>, "", true, "QUORVANE_SERVER_URL"},
      {"agent.enroll_token", FieldAt<&C::Agent, &Agent::EnrollToken>, "", true, "QUORVANE_ENROLL_TOKEN",
       OnPage("agents", 2, "secret")},
      {"agent.name", FieldAt<&C::Agent, &Agent::Name>, ""},
      {"agent.data_dir", FieldAt<&C::Agent, &Agent::DataDir>, "agent-data"},
      {"agent.max_parallel", FieldAt<&C::Agent, &Agent::MaxParallel>, std::int64_t{4}},
      {"agent.poll_interval", FieldAt<&C::Agent, &Agent::PollInterval>, "30s"},
      {"agent.insecure_skip_verify", FieldAt<&C::Agent, &Agent::InsecureSkipVerify>, false},
      {"agent.listen_addr", FieldAt<&C::Agent, &Agent::ListenAddr>, ":8444", true, "", OnPage("agents", 1, "text")},
      {"agent.server_ca_fingerprint", FieldAt<&C::Agent, &Agent::ServerCAFingerprint>, ""},
      {"agent.scan_interval", FieldAt<&C::Agent, &Agent::ScanInterval>, "24h"},
      {"agent.auto_update_after", FieldAt<&C::Agent, &Agent::AutoUpdateAfter>, "24h", true, "", OnPage("agents", 3, "text")},
      {"update.mode", FieldAt<&C::Update, &Update::Mode>, "auto", true, "",
       OnPage("update", 1, "select", {"auto", "notify", "off"})},
      {"update.feed_url", FieldAt<&C::Update, &Update::FeedURL>, "", kFixed},
      {"update.interval", FieldAt<&C::Update, &Update::Interval>, "6h", true, "", OnPage("update", 2, "text")},
      {"update.window", FieldAt<&C::Update, &Update::Window>, "", true, "", OnPage("update", 3, "text")},
      {"proxy.url", FieldAt<&C::Proxy, &Proxy::URL>, "", true, "", OnPage("proxy", 1, "text")},
      {"proxy.no_proxy", FieldAt<&C::Proxy, &Proxy::NoProxy>, Strings{}, true, "", OnPage("proxy", 2, "list")},
  };
  // A default written as a text literal becomes a bool through the variant's
  // converting constructor; the field's kind must agree with the default's.
  Config probe;
  for (const auto& d : k) {
    QV_CHECK(d.Ref(probe).index() == d.Default.index(), "every key's default has the kind of its field");
  }
  return k;
}

}  // namespace

std::string KeyDesc::Env() const {
  std::string env = "QUORVANE_";
  for (char c : Key) env += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

const std::vector<KeyDesc>& Keys() {
  static const std::vector<KeyDesc> keys = BuildKeys();
  return keys;
}

const KeyDesc* FindKey(std::string_view key) {
  for (const auto& d : Keys()) {
    if (d.Key == key) return &d;
  }
  return nullptr;
}

Value Get(const KeyDesc& desc, const Config& cfg) {
  // Ref only forms a pointer into the record; reading through it keeps cfg unchanged.
  auto ref = desc.Ref(const_cast<Config&>(cfg));
  return std::visit([](auto* p) { return Value(*p); }, ref);
}

void Put(const KeyDesc& desc, Config& cfg, Value v) {
  QV_CHECK(v.index() == desc.Default.index(), "a stored value has the kind of its key");
  std::visit(
      [&v](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        *p = std::move(std::get<T>(v));
      },
      desc.Ref(cfg));
}

Config Default() {
  Config c;
  for (const auto& d : Keys()) Put(d, c, d.Default);
  return c;
}

std::vector<setting> settings(Config& cfg) {
  std::vector<setting> out;
  for (const auto& d : Keys()) {
    if (!d.Overridable) continue;
    out.push_back({.Desc = &d, .Key = std::string(d.Key), .Env = d.Env(), .Field = d.Ref(cfg)});
  }
  return out;
}

Result<void> setting::set(std::string_view value) const {
  switch (Desc->ValueKind()) {
    case Kind::Bool: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
        *std::get<bool*>(Field) = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
        *std::get<bool*>(Field) = false;
      } else {
        return Error(Env + ": want true or false");
      }
      return Ok();
    }
    case Kind::Int: {
      // One optional sign, then digits only ("+-5" is no number).
      auto digits = value.substr(!value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0);
      auto n = base::ParseInt(value);
      if (!n || digits.empty() || digits[0] < '0' || digits[0] > '9') return Error(Env + ": want a whole number");
      *std::get<std::int64_t*>(Field) = *n;
      return Ok();
    }
    case Kind::List:
      *std::get<std::vector<std::string>*>(Field) = splitList(value);
      return Ok();
    case Kind::String:
      *std::get<std::string*>(Field) = std::string(value);
      return Ok();
  }
  return Error(Env + ": unsupported type");
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) i++;
    auto start = i;
    while (i < text.size() && !sep(text[i])) i++;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

namespace {

std::string EnvLookup(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

}  // namespace

std::vector<std::string> applyEnvOverrides(Config& cfg, const Environment& env) {
  std::vector<std::string> warnings;
  for (const auto& s : settings(cfg)) {
    auto value = EnvLookup(env, s.Env);
    auto source = s.Env;
    if (value.empty()) {
      auto file = EnvLookup(env, s.Env + "_FILE");
      if (!file.empty()) {
        auto content = base::ReadFile(base::PathFromUTF8(file));
        if (!content) {
          warnings.push_back("ignoring environment variable " + s.Env + "_FILE: " + content.error().Message());
          continue;
        }
        value = std::string(base::TrimSpace(*content));
        source = s.Env + "_FILE";
      }
    }
    if (value.empty() && !s.Desc->FormerEnv.empty()) {
      auto former = std::string(s.Desc->FormerEnv);
      auto old = EnvLookup(env, former);
      if (!old.empty()) {
        warnings.push_back("environment variable " + former + " is deprecated; use " + s.Env);
        value = old;
        source = former;
      }
    }
    if (value.empty()) continue;
    if (auto r = s.set(value); !r) {
      warnings.push_back("ignoring environment variable " + source + ": " + r.error().Message());
      continue;
    }
    if (s.Key == "server.http_addr") cfg.Server.HTTPAddrSet = true;
  }
  return warnings;
}

std::string EnvSource(std::string_view key, const Environment& env) {
  const KeyDesc* d = FindKey(key);
  if (d == nullptr || !d->Overridable) return "";
  auto name = d->Env();
  if (!EnvLookup(env, name).empty()) return name;
  if (!EnvLookup(env, name + "_FILE").empty()) return name + "_FILE";
  // Each key has at most one former name, so the byte order of several
  // names never comes into play.
  if (!d->FormerEnv.empty() && !EnvLookup(env, std::string(d->FormerEnv)).empty()) return std::string(d->FormerEnv);
  return "";
}

std::string ValueText(const Value& v, std::string_view list_separator) {
  struct {
    std::string_view sep;
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::vector<std::string>& l) const { return base::Join(l, sep); }
    std::string operator()(const std::string& s) const { return s; }
  } text{list_separator};
  return std::visit(text, v);
}

std::string DefaultText(const KeyDesc& desc) { return ValueText(desc.Default, ","); }

std::vector<KeyInfo> Reference() {
  static constexpr std::string_view kTypeNames[] = {"bool", "int", "list", "string"};
  std::vector<KeyInfo> out;
  Config defaults = Default();
  for (const auto& s : settings(defaults)) {
    out.push_back({.Key = s.Key,
                   .Type = std::string(kTypeNames[static_cast<int>(s.Desc->ValueKind())]),
                   .Default = DefaultText(*s.Desc),
                   .Env = s.Env});
  }
  return out;
}

bool AdminPasswordFromEnv(const Environment& env) {
  for (const char* name : {"QUORVANE_AUTH_LOCAL_ADMIN_PASSWORD", "QUORVANE_ADMIN_PASSWORD",
                           "QUORVANE_AUTH_LOCAL_ADMIN_PASSWORD_HASH", "QUORVANE_ADMIN_PASSWORD_HASH"}) {
    if (!EnvLookup(env, name).empty()) return true;
  }
  return false;
}

}  // namespace quorvane::config
