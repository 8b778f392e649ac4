#include "auth/ldap.h"

#include <lber.h>
#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/sock.h"
#include "base/strings.h"
#include "i18n/message.h"

namespace quorvane::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kDefaultUserFilter = "(&(objectClass=user)(sAMAccountName=%s))";
constexpr std::string_view kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
// One PDU from the directory may not exceed this: a huge or endless answer
// fails the operation instead of growing memory.
constexpr ber_len_t kMaxIncoming = 8 << 20;
constexpr milliseconds kPoll{100};
constexpr int kGroupSearchLimit = 100;

Error LDAPCodeError(int code, std::string_view diag) {
  std::string text = std::string(ldap_err2string(code)) + " (" + std::to_string(code) + ")";
  if (!diag.empty()) text += ": " + std::string(diag);
  return Error(std::move(text));
}

// The last error the library recorded on a handle.
Error HandleError(::ldap* ld, int fallback) {
  int code = fallback;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
  char* diag = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
  std::string d = diag ? diag : "";
  ldap_memfree(diag);
  return LDAPCodeError(code, d);
}

struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Msg = std::unique_ptr<LDAPMessage, MsgFree>;

timeval ToTimeval(milliseconds d) {
  if (d < milliseconds(1)) d = milliseconds(1);
  return timeval{.tv_sec = static_cast<decltype(timeval::tv_sec)>(d.count() / 1000),
                 .tv_usec = static_cast<decltype(timeval::tv_usec)>((d.count() % 1000) * 1000)};
}

bool ValidURL(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == ','; }))
    return false;  // libldap would take a list of servers
  const std::string lower = base::ToLowerASCII(url);
  return lower.starts_with("ldap://") || lower.starts_with("ldaps://");
}

std::string FillFilter(std::string_view pattern, std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 2, "%s") == 0) {
      out += escaped;
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

struct Entry {
  std::string DN;
  std::map<std::string, std::vector<std::string>> Attrs;  // names exactly as sent

  const std::vector<std::string>* Values(const std::string& name) const {
    auto it = Attrs.find(name);
    return it == Attrs.end() ? nullptr : &it->second;
  }
  std::string First(const std::string& name) const {
    const auto* v = Values(name);
    return v && !v->empty() ? v->front() : std::string();
  }
};

struct SearchResult {
  std::vector<Entry> Entries;
  int Code = LDAP_SUCCESS;
  std::string Diag;
  bool Truncated = false;  // more entries came than asked for
};

struct SearchRequest {
  std::string Base;
  int Scope = LDAP_SCOPE_SUBTREE;
  int SizeLimit = 0;
  int TimeLimit = 0;  // seconds; 0: none
  std::string Filter;
  std::vector<const char*> Attrs;
  std::size_t MaxEntries = 0;  // stop reading after this many
};

// One directory connection, from open to close within one operation.
class Session {
 public:
  Session(base::Context ctx, base::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  Result<void> Dial(const LDAPConfig& cfg);
  Result<void> StartTLS();
  // The directory's result code of a simple bind; refuses an empty password.
  Result<int> Bind(const std::string& dn, const base::Secret& password);
  Result<SearchResult> Search(const SearchRequest& req);
  bool inGroupChain(const std::string& base, const std::string& dn, const std::string& group);

  // phrase: cause, where a context that has ended is the cause.
  Error wrap(std::string_view phrase, const Error& err) const {
    if (auto e = ctx_.Err()) return Wrap(phrase, *e);
    return Wrap(phrase, err);
  }
  const base::Context& Ctx() const { return ctx_; }

 private:
  Result<Msg> Await(int msgid, int all);
  void SetNetworkTimeout();
  void WatchSocket();
  static int OnTLSConnect(::ldap* ld, void* ssl, void* ctx, void* arg);
  void close();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::DoneRegistration stop_;
  bool watching_ = false;
  ::ldap* conn_ = nullptr;
  int pending_ = -1;  // the request still running, abandoned on close
};

void Session::close() {
  stop_.Reset();
  if (conn_ != nullptr) {
    if (pending_ >= 0) ldap_abandon_ext(conn_, pending_, nullptr, nullptr);
    ldap_unbind_ext_s(conn_, nullptr, nullptr);
    conn_ = nullptr;
  }
  if (cancel_) cancel_();
}

// The library's own waits (connect, TLS handshake) end just after the
// operation's deadline, so that a time-out there reads as the context's.
void Session::SetNetworkTimeout() {
  milliseconds left{0};
  if (auto d = ctx_.Deadline()) left = std::chrono::duration_cast<milliseconds>(*d - steady_clock::now());
  timeval tv = ToTimeval(std::max(left, milliseconds(0)) + milliseconds(50));
  ldap_set_option(conn_, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(conn_, LDAP_OPT_TIMEOUT, &tv);
}

Result<void> Session::Dial(const LDAPConfig& cfg) {
  const std::string url(base::TrimSpace(cfg.URL));
  auto fail = [&](const Error& cause) { return i18n::Wrap(ctx_.Err().value_or(cause), "err.ldap.dial"); };
  if (ctx_.Done()) return fail(*ctx_.Err());
  if (!ValidURL(url)) return fail(Error("unsupported address " + base::Quote(url) + ": want ldap:// or ldaps://"));
  int rc = ldap_initialize(&conn_, url.c_str());
  if (rc != LDAP_SUCCESS) {
    conn_ = nullptr;
    return fail(LDAPCodeError(rc, ""));
  }
  const int version = LDAP_VERSION3;
  const int deref = LDAP_DEREF_NEVER;
  const int zero = 0;
  const int require = cfg.InsecureSkipVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  const std::string roots = cfg.CAFileForTest.empty() ? std::string(kSystemRoots) : cfg.CAFileForTest;
  ldap_set_option(conn_, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(conn_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(conn_, LDAP_OPT_DEREF, &deref);
  ldap_set_option(conn_, LDAP_OPT_SIZELIMIT, &zero);
  ldap_set_option(conn_, LDAP_OPT_TIMELIMIT, &zero);
  // Trust is this handle's own: the system's roots (or the test's CA), not
  // whatever ldap.conf or the environment name.
  ldap_set_option(conn_, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  ldap_set_option(conn_, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
  rc = ldap_set_option(conn_, LDAP_OPT_X_TLS_CACERTFILE, roots.c_str());
  if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(conn_, LDAP_OPT_X_TLS_NEWCTX, &zero);
  if (rc != LDAP_OPT_SUCCESS) return fail(HandleError(conn_, rc));
  ldap_set_option(conn_, LDAP_OPT_X_TLS_CONNECT_CB, reinterpret_cast<void*>(&Session::OnTLSConnect));
  ldap_set_option(conn_, LDAP_OPT_X_TLS_CONNECT_ARG, this);
  SetNetworkTimeout();
  rc = ldap_connect(conn_);
  if (rc != LDAP_SUCCESS) return fail(HandleError(conn_, rc));
  Sockbuf* sb = nullptr;
  if (ldap_get_option(conn_, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb != nullptr) {
    ber_len_t max = kMaxIncoming;
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
  }
  WatchSocket();
  return Ok();
}

// Ends a read that is blocked in the library (the TLS handshake blocks
// without a limit of its own) once the context ends. The descriptor stays
// open until close has withdrawn this registration.
void Session::WatchSocket() {
  if (watching_) return;
  int fd = -1;
  if (ldap_get_option(conn_, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return;
  watching_ = true;
  // libldap keeps a Windows socket in an int, as Winsock's handles fit.
  stop_ = ctx_.OnDone([fd] { base::ShutdownSocket(static_cast<base::SocketFD>(fd)); });
}

// Called by libldap after the TCP connect, right before a TLS handshake.
int Session::OnTLSConnect(::ldap* /*ld*/, void* /*ssl*/, void* /*ctx*/, void* arg) {
  static_cast<Session*>(arg)->WatchSocket();
  return 0;
}

Result<Msg> Session::Await(int msgid, int all) {
  pending_ = msgid;
  for (;;) {
    if (auto e = ctx_.Err()) return *e;
    timeval tv = ToTimeval(kPoll);
    LDAPMessage* raw = nullptr;
    const int rc = ldap_result(conn_, msgid, all, &tv, &raw);
    if (rc == 0) continue;
    if (rc < 0) {
      pending_ = -1;  // the connection is gone
      return HandleError(conn_, LDAP_SERVER_DOWN);
    }
    Msg m(raw);
    if (rc != LDAP_RES_SEARCH_ENTRY && rc != LDAP_RES_SEARCH_REFERENCE && rc != LDAP_RES_INTERMEDIATE)
      pending_ = -1;
    return m;
  }
}

Result<void> Session::StartTLS() {
  if (ldap_tls_inplace(conn_)) return Ok();
  int msgid = -1;
  int rc = ldap_start_tls(conn_, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return HandleError(conn_, rc);
  QV_ASSIGN_OR_RETURN(Msg m, Await(msgid, LDAP_MSG_ALL));
  int code = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(conn_, m.get(), &code, nullptr, &diag, nullptr, nullptr, 0);
  std::string d = diag ? diag : "";
  ldap_memfree(diag);
  if (rc != LDAP_SUCCESS) return HandleError(conn_, rc);
  if (code != LDAP_SUCCESS) return LDAPCodeError(code, d);
  SetNetworkTimeout();
  rc = ldap_install_tls(conn_);
  if (rc != LDAP_SUCCESS) return HandleError(conn_, rc);
  return Ok();
}

Result<int> Session::Bind(const std::string& dn, const base::Secret& password) {
  // libldap sends a simple bind with an empty password, and a directory
  // that allows unauthenticated binds answers it with success.
  if (password.Empty()) return Error("simple bind with an empty password refused");
  berval cred{.bv_len = static_cast<ber_len_t>(password.Size()), .bv_val = const_cast<char*>(password.View().data())};
  int msgid = -1;
  int rc = ldap_sasl_bind(conn_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return HandleError(conn_, rc);
  QV_ASSIGN_OR_RETURN(Msg m, Await(msgid, LDAP_MSG_ALL));
  if (ldap_msgtype(m.get()) != LDAP_RES_BIND) return Error("unexpected answer to a bind");
  int code = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(conn_, m.get(), &code, nullptr, &diag, nullptr, nullptr, 0);
  ldap_memfree(diag);
  if (rc != LDAP_SUCCESS) return HandleError(conn_, rc);
  return code;
}

Result<SearchResult> Session::Search(const SearchRequest& req) {
  std::vector<char*> attrs;
  for (const char* a : req.Attrs) attrs.push_back(const_cast<char*>(a));
  attrs.push_back(nullptr);
  timeval limit = ToTimeval(milliseconds(req.TimeLimit * 1000));
  int msgid = -1;
  int rc = ldap_search_ext(conn_, req.Base.c_str(), req.Scope, req.Filter.c_str(), attrs.data(), 0, nullptr, nullptr,
                           req.TimeLimit > 0 ? &limit : nullptr, req.SizeLimit, &msgid);
  if (rc != LDAP_SUCCESS) return HandleError(conn_, rc);
  SearchResult out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(Msg m, Await(msgid, LDAP_MSG_ONE));
    const int type = ldap_msgtype(m.get());
    if (type == LDAP_RES_SEARCH_REFERENCE || type == LDAP_RES_INTERMEDIATE) continue;
    if (type == LDAP_RES_SEARCH_RESULT) {
      char* diag = nullptr;
      rc = ldap_parse_result(conn_, m.get(), &out.Code, nullptr, &diag, nullptr, nullptr, 0);
      out.Diag = diag ? diag : "";
      ldap_memfree(diag);
      if (rc != LDAP_SUCCESS) return HandleError(conn_, rc);
      return out;
    }
    if (type != LDAP_RES_SEARCH_ENTRY) return Error("unexpected answer to a search");
    if (out.Entries.size() >= req.MaxEntries) {
      out.Truncated = true;
      return out;  // close abandons the rest
    }
    Entry e;
    BerElement* ber = nullptr;
    berval dn{};
    if (ldap_get_dn_ber(conn_, m.get(), &ber, &dn) != LDAP_SUCCESS) {
      if (ber) ber_free(ber, 0);
      return Error("malformed search entry");
    }
    e.DN.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
    for (;;) {
      berval attr{};
      BerVarray vals = nullptr;
      if (ldap_get_attribute_ber(conn_, m.get(), ber, &attr, &vals) != LDAP_SUCCESS) {
        ber_memfree(vals);
        ber_free(ber, 0);
        return Error("malformed search entry");
      }
      if (attr.bv_val == nullptr) break;
      auto& list = e.Attrs[std::string(attr.bv_val, attr.bv_len)];
      for (BerVarray v = vals; v && v->bv_val; ++v) list.emplace_back(v->bv_val, v->bv_len);
      ber_memfree(vals);
    }
    ber_free(ber, 0);
    out.Entries.push_back(std::move(e));
  }
}

// The Active Directory rule that follows nested groups; a directory without
// it answers an error or nothing, both of which mean "not a member".
bool Session::inGroupChain(const std::string& base, const std::string& dn, const std::string& group) {
  auto r = Search({.Base = base,
                   .SizeLimit = 1,
                   .TimeLimit = 5,
                   .Filter = "(&(distinguishedName=" + EscapeFilter(dn) + ")(memberOf:1.2.840.113556.1.4.1941:=" +
                             EscapeFilter(group) + "))",
                   .Attrs = {"dn"},
                   .MaxEntries = 1});
  return r && r->Code == LDAP_SUCCESS && !r->Truncated && r->Entries.size() == 1;
}

bool grants(Session& s, const std::string& base, std::string_view configured, const std::string& dn,
            const std::vector<std::string>& groups) {
  const std::string_view g = base::TrimSpace(configured);
  if (g.empty()) return false;
  for (const auto& m : groups)
    if (base::EqualFoldASCII(m, g)) return true;
  if (g.size() < dn.size() && dn[dn.size() - g.size() - 1] == ',' &&
      base::EqualFoldASCII(std::string_view(dn).substr(dn.size() - g.size()), g))
    return true;
  return s.inGroupChain(base, dn, std::string(g));
}

}  // namespace

LDAP::LDAP(LDAPConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.TimeoutForTest > milliseconds(0)) timeout_ = cfg_.TimeoutForTest;
}

Result<LDAP> NewLDAP(LDAPConfig cfg) {
  if (base::TrimSpace(cfg.URL).empty()) return i18n::E("err.ldap.url");
  if (cfg.BaseDN.empty()) return i18n::E("err.ldap.base_dn");
  if (cfg.UserFilter.empty()) cfg.UserFilter = kDefaultUserFilter;
  if (cfg.DefaultRole != "none") cfg.DefaultRole = "viewer";
  return LDAP(std::move(cfg));
}

namespace {

// Connects, switches to TLS and binds as the reader.
Result<std::unique_ptr<Session>> OpenSession(const base::Context& caller, const LDAPConfig& cfg,
                                             milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(caller, timeout);
  auto s = std::make_unique<Session>(ctx, cancel);
  QV_RETURN_IF_ERROR(s->Dial(cfg));
  if (cfg.StartTLS) {
    if (auto r = s->StartTLS(); !r) return s->wrap("ldap starttls", r.error());
  }
  if (!cfg.BindDN.empty()) {
    auto code = s->Bind(cfg.BindDN, cfg.BindPassword);
    if (!code) return s->wrap("ldap reader bind", code.error());
    if (*code != LDAP_SUCCESS) return s->wrap("ldap reader bind", LDAPCodeError(*code, ""));
  }
  return s;
}

}  // namespace

Result<CheckResult> LDAP::Check(const base::Context& ctx, std::string_view user,
                                const base::Secret& password) const {
  if (user.empty() || password.Empty()) return CheckResult{};
  QV_ASSIGN_OR_RETURN(auto s, OpenSession(ctx, cfg_, timeout_));
  auto found = s->Search({.Base = cfg_.BaseDN,
                          .SizeLimit = 1,
                          .Filter = FillFilter(cfg_.UserFilter, EscapeFilter(user)),
                          .Attrs = {"dn", "memberOf"},
                          .MaxEntries = 1});
  if (!found) return s->wrap("ldap search", found.error());
  if (found->Code != LDAP_SUCCESS) return s->wrap("ldap search", LDAPCodeError(found->Code, found->Diag));
  if (found->Truncated || found->Entries.size() != 1) return CheckResult{};
  const Entry& e = found->Entries.front();
  if (e.DN.empty()) return s->wrap("ldap search", Error("entry without a DN"));
  CheckResult out;
  out.User.DN = e.DN;
  if (const auto* g = e.Values("memberOf")) out.User.Groups = *g;
  if (grants(*s, cfg_.BaseDN, cfg_.AdminGroup, e.DN, out.User.Groups)) {
    out.User.Role = "admin";
    out.User.Via = cfg_.AdminGroup;
  } else if (grants(*s, cfg_.BaseDN, cfg_.ViewerGroup, e.DN, out.User.Groups)) {
    out.User.Role = "viewer";
    out.User.Via = cfg_.ViewerGroup;
  } else {
    out.User.Role = cfg_.DefaultRole;
  }
  auto code = s->Bind(e.DN, password);
  if (!code) return s->wrap("ldap user bind", code.error());
  if (*code == LDAP_INVALID_CREDENTIALS) return CheckResult{};
  if (*code != LDAP_SUCCESS) return s->wrap("ldap user bind", LDAPCodeError(*code, ""));
  out.Accepted = true;
  return out;
}

Result<AuthResult> LDAP::Authenticate(const base::Context& ctx, std::string_view user,
                                      const base::Secret& password) const {
  QV_ASSIGN_OR_RETURN(CheckResult c, Check(ctx, user, password));
  if (!c.Accepted || c.User.Role == "none") return AuthResult{};
  return AuthResult{.Role = c.User.Role, .Accepted = true};
}

Result<void> LDAP::TestConnection(const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto s, OpenSession(ctx, cfg_, timeout_));
  auto r = s->Search({.Base = cfg_.BaseDN,
                      .Scope = LDAP_SCOPE_BASE,
                      .SizeLimit = 1,
                      .TimeLimit = 5,
                      .Filter = "(objectClass=*)",
                      .Attrs = {"dn"},
                      .MaxEntries = 1});
  const std::string phrase = "search base " + base::Quote(cfg_.BaseDN);
  if (!r) return s->wrap(phrase, r.error());
  if (r->Code != LDAP_SUCCESS) return s->wrap(phrase, LDAPCodeError(r->Code, r->Diag));
  return Ok();
}

Result<std::vector<Group>> LDAP::SearchGroups(const base::Context& ctx, std::string_view query) const {
  QV_ASSIGN_OR_RETURN(auto s, OpenSession(ctx, cfg_, timeout_));
  std::string filter = "(|(objectClass=group)(objectClass=groupOfNames)(objectClass=organizationalUnit))";
  if (const auto q = base::TrimSpace(query); !q.empty()) {
    const std::string e = EscapeFilter(q);
    filter = "(&" + filter + "(|(cn=*" + e + "*)(ou=*" + e + "*)))";
  }
  auto r = s->Search({.Base = cfg_.BaseDN,
                      .SizeLimit = kGroupSearchLimit,
                      .TimeLimit = 10,
                      .Filter = filter,
                      .Attrs = {"dn", "cn", "ou", "objectClass"},
                      .MaxEntries = kGroupSearchLimit});
  if (!r) return s->wrap("group search", r.error());
  if (r->Code != LDAP_SUCCESS && r->Code != LDAP_SIZELIMIT_EXCEEDED)
    return s->wrap("group search", LDAPCodeError(r->Code, r->Diag));
  std::vector<Group> out;
  for (const Entry& e : r->Entries) {
    Group g{.DN = e.DN, .Name = e.First("cn")};
    if (const auto* classes = e.Values("objectClass"))
      g.OU = std::any_of(classes->begin(), classes->end(),
                         [](const std::string& c) { return base::EqualFoldASCII(c, "organizationalUnit"); });
    if (g.Name.empty()) {
      g.Name = e.First("ou");
      if (!g.Name.empty()) g.OU = true;
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0 || b == '(' || b == ')' || b == '*' || b == '\\' || b >= 0x80) {
      out += '\\';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace quorvane::auth
