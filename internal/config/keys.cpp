#include <algorithm>
#include <cctype>
#include <type_traits>

#include "base/file.h"
#include "base/strings.h"
#include "config/keys_internal.h"

namespace quorvane::config {
namespace {

template <auto Section, auto Field>
FieldRef At(Config& c) {
  return &((c.*Section).*Field);
}

template <auto Section, auto Sub, auto Field>
FieldRef At(Config& c) {
  return &(((c.*Section).*Sub).*Field);
}

using Strings = std::vector<std::string>;
constexpr bool kFixed = false;  // the environment cannot set the key

PagePlace P(std::string_view group, int order, std::string_view kind, std::vector<std::string> options = {}) {
  return PagePlace{.Group = group, .Order = order, .Kind = kind, .Options = std::move(options)};
}

std::vector<KeyDesc> BuildKeys() {
  using C = Config;
  std::vector<KeyDesc> k = {
      {"logging.level", At<&C::Logging, &Logging::Level>, "info", true, "QUORVANE_LOG_LEVEL",
       P("logging", 1, "select", {"debug", "info", "warn", "error"})},
      {"logging.format", At<&C::Logging, &Logging::Format>, "text", true, "QUORVANE_LOG_FORMAT",
       P("logging", 2, "select", {"text", "json"})},
      {"database.driver", At<&C::Database, &Database::Driver>, "sqlite"},
      {"database.dsn", At<&C::Database, &Database::DSN>, "quorvane.db", true, "QUORVANE_DB_DSN", P("server", 8, "text")},
      {"server.http_addr", At<&C::Server, &Server::HTTPAddr>, "127.0.0.1:443", true, "QUORVANE_HTTP_ADDR",
       P("web", 1, "listen")},
      {"server.data_dir", At<&C::Server, &Server::DataDir>, "data", true, "QUORVANE_DATA_DIR", P("server", 7, "text")},
      {"server.renew_interval", At<&C::Server, &Server::RenewInterval>, "1h", true, "", P("server", 3, "text")},
      {"server.deploy_retry_interval", At<&C::Server, &Server::DeployRetryInterval>, "5m", true, "",
       P("server", 4, "text")},
      {"server.deploy_retry_max_interval", At<&C::Server, &Server::DeployRetryMaxInterval>, "6h", true, "",
       P("server", 5, "text")},
      {"server.deploy_retries", At<&C::Server, &Server::DeployRetries>, std::int64_t{0}, true, "", P("server", 6, "int")},
      {"server.master_key", At<&C::Server, &Server::MasterKey>, "", true, "QUORVANE_MASTER_KEY"},
      {"server.api_token", At<&C::Server, &Server::APIToken>, "", true, "QUORVANE_API_TOKEN", P("auth", 2, "secret")},
      {"server.tls_cert", At<&C::Server, &Server::TLSCert>, "", true, "", P("server", 1, "text")},
      {"server.tls_key", At<&C::Server, &Server::TLSKey>, "", true, "", P("server", 2, "text")},
      {"server.challenge_http_iface", At<&C::Server, &Server::ChallengeHTTPIface>, "", true, "",
       P("challenge", 1, "text")},
      {"server.challenge_http_port", At<&C::Server, &Server::ChallengeHTTPPort>, "", true, "",
       P("challenge", 2, "text")},
      {"server.dns_resolvers", At<&C::Server, &Server::DNSResolvers>, Strings{"cloudflare", "google", "quad9"}, true,
       "QUORVANE_DNS_RESOLVERS", P("challenge", 3, "list")},
      {"server.update_feed_url", At<&C::Server, &Server::UpdateFeedURL>, "", kFixed},
      {"auth.local_admin_user", At<&C::Auth, &Auth::LocalAdminUser>, "admin", true, "QUORVANE_ADMIN_USER",
       P("auth", 1, "text")},
      {"auth.local_admin_password_hash", At<&C::Auth, &Auth::LocalAdminPasswordHash>, "", true,
       "QUORVANE_ADMIN_PASSWORD_HASH"},
      {"auth.local_admin_password", At<&C::Auth, &Auth::LocalAdminPassword>, "", true, "QUORVANE_ADMIN_PASSWORD"},
      {"auth.local_admin_must_change", At<&C::Auth, &Auth::LocalAdminMustChange>, false, kFixed},
      {"auth.session_ttl", At<&C::Auth, &Auth::SessionTTL>, "12h", true, "", P("web", 2, "text")},
      {"auth.ldap.url", At<&C::Auth, &Auth::LDAP, &LDAP::URL>, "", true, "QUORVANE_LDAP_URL", P("ldap", 1, "text")},
      {"auth.ldap.start_tls", At<&C::Auth, &Auth::LDAP, &LDAP::StartTLS>, false, true, "", P("ldap", 2, "bool")},
      {"auth.ldap.insecure_skip_verify", At<&C::Auth, &Auth::LDAP, &LDAP::InsecureSkipVerify>, false, true, "",
       P("ldap", 3, "bool")},
      {"auth.ldap.bind_dn", At<&C::Auth, &Auth::LDAP, &LDAP::BindDN>, "", true, "QUORVANE_LDAP_BIND_DN",
       P("ldap", 4, "text")},
      {"auth.ldap.bind_password", At<&C::Auth, &Auth::LDAP, &LDAP::BindPassword>, "", true,
       "QUORVANE_LDAP_BIND_PASSWORD", P("ldap", 5, "secret")},
      {"auth.ldap.base_dn", At<&C::Auth, &Auth::LDAP, &LDAP::BaseDN>, "", true, "QUORVANE_LDAP_BASE_DN",
       P("ldap", 6, "text")},
      {"auth.ldap.user_filter", At<&C::Auth, &Auth::LDAP, &LDAP::UserFilter>, "", true, "", P("ldap", 7, "text")},
      {"auth.ldap.admin_group", At<&C::Auth, &Auth::LDAP, &LDAP::AdminGroup>, "", true, "", P("ldap", 8, "text")},
      {"auth.ldap.viewer_group", At<&C::Auth, &Auth::LDAP, &LDAP::ViewerGroup>, "", true, "", P("ldap", 9, "text")},
      {"auth.ldap.operator_group", At<&C::Auth, &Auth::LDAP, &LDAP::OperatorGroup>, "", kFixed},
      {"auth.ldap.default_role", At<&C::Auth, &Auth::LDAP, &LDAP::DefaultRole>, "", true, "",
       P("ldap", 10, "select", {"none", "viewer"})},
      {"agent.server_url", At<&C::Agent, &Agent::ServerURL>, "", true, "QUORVANE_SERVER_URL"},
      {"agent.enroll_token", At<&C::Agent, &Agent::EnrollToken>, "", true, "QUORVANE_ENROLL_TOKEN",
       P("agents", 2, "secret")},
      {"agent.name", At<&C::Agent, &Agent::Name>, ""},
      {"agent.data_dir", At<&C::Agent, &Agent::DataDir>, "agent-data"},
      {"agent.max_parallel", At<&C::Agent, &Agent::MaxParallel>, std::int64_t{4}},
      {"agent.poll_interval", At<&C::Agent, &Agent::PollInterval>, "30s"},
      {"agent.insecure_skip_verify", At<&C::Agent, &Agent::InsecureSkipVerify>, false},
      {"agent.listen_addr", At<&C::Agent, &Agent::ListenAddr>, ":8444", true, "", P("agents", 1, "text")},
      {"agent.server_ca_fingerprint", At<&C::Agent, &Agent::ServerCAFingerprint>, ""},
      {"agent.scan_interval", At<&C::Agent, &Agent::ScanInterval>, "24h"},
      {"agent.auto_update_after", At<&C::Agent, &Agent::AutoUpdateAfter>, "24h", true, "", P("agents", 3, "text")},
      {"update.mode", At<&C::Update, &Update::Mode>, "auto", true, "",
       P("update", 1, "select", {"auto", "notify", "off"})},
      {"update.feed_url", At<&C::Update, &Update::FeedURL>, "", kFixed},
      {"update.interval", At<&C::Update, &Update::Interval>, "6h", true, "", P("update", 2, "text")},
      {"update.window", At<&C::Update, &Update::Window>, "", true, "", P("update", 3, "text")},
      {"proxy.url", At<&C::Proxy, &Proxy::URL>, "", true, "", P("proxy", 1, "text")},
      {"proxy.no_proxy", At<&C::Proxy, &Proxy::NoProxy>, Strings{}, true, "", P("proxy", 2, "list")},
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
      auto n = base::ParseInt(value);
      if (!n) return Error(Env + ": want a whole number");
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

std::string Lookup(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

}  // namespace

std::vector<std::string> applyEnvOverrides(Config& cfg, const Environment& env) {
  std::vector<std::string> warnings;
  for (const auto& s : settings(cfg)) {
    auto value = Lookup(env, s.Env);
    auto source = s.Env;
    if (value.empty()) {
      auto file = Lookup(env, s.Env + "_FILE");
      if (!file.empty()) {
        auto content = base::ReadFile(file);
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
      auto old = Lookup(env, former);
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
  if (!Lookup(env, name).empty()) return name;
  if (!Lookup(env, name + "_FILE").empty()) return name + "_FILE";
  // Each key has at most one former name, so the byte order of several
  // names never comes into play.
  if (!d->FormerEnv.empty() && !Lookup(env, std::string(d->FormerEnv)).empty()) return std::string(d->FormerEnv);
  return "";
}

std::string DefaultText(const KeyDesc& desc) {
  struct {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::vector<std::string>& l) const { return base::Join(l, ","); }
    std::string operator()(const std::string& s) const { return s; }
  } text;
  return std::visit(text, desc.Default);
}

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
    if (!Lookup(env, name).empty()) return true;
  }
  return false;
}

}  // namespace quorvane::config
