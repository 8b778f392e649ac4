#include "deploy/fortigate_deployer_internal.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

#include "base/hostport.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr std::size_t kFGMaxBaseName = 22;
constexpr std::string_view kFGAdminField = "admin-server-cert";
const fgRef kFGGlobal{.Path = "system", .Name = "global", .Mkey = "", .Vdom = ""};

struct fortigateOptions {
  std::string host, token, cert_name, vdom;
  std::vector<std::string> replace, vips;
  bool admin_gui = false, ssl_vpn = false, auth_portal = false, remove_old = true;
  bool vips_empty = true;  // the option as text was empty
};

bool FGNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::size_t UnicodeLength(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

quorvane::Result<fortigateOptions> ParseFortiGateOptions(const Options& options) {
  fortigateOptions out;
  for (auto [key, field] : {std::pair{"host", &out.host}, std::pair{"api_token", &out.token},
                            std::pair{"cert_name", &out.cert_name}}) {
    *field = std::string(base::TrimSpace(textValue(options, key)));
    if (field->empty()) return i18n::E("err.deploy.required", "fortigate", key);
  }
  if (UnicodeLength(out.cert_name) > kFGMaxBaseName ||
      !std::all_of(out.cert_name.begin(), out.cert_name.end(), [](char c) { return FGNameChar(static_cast<unsigned char>(c)); })) {
    return i18n::E("err.deploy.fortigate_name", out.cert_name, std::to_string(kFGMaxBaseName));
  }
  out.vdom = std::string(base::TrimSpace(textValue(options, "vdom")));
  out.replace = splitList(textValue(options, "replace"));
  const std::string vips = textValue(options, "vips");
  out.vips = splitList(vips);
  out.vips_empty = vips.empty();
  out.admin_gui = isOn(options, "admin_gui");
  out.ssl_vpn = isOn(options, "ssl_vpn");
  out.auth_portal = isOn(options, "auth_portal");
  out.remove_old = !isNo(options, "remove_old");
  return out;
}

// base, "-" and the not-before time in UTC as yyMMddHHmmss.
quorvane::Result<std::string> FGCertName(std::string_view base_name, X509& leaf) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(&leaf), &tm) != 1) return Error("read the certificate's date of issue");
  std::string out(base_name);
  out += '-';
  for (int v : {(tm.tm_year + 1900) % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  }
  return out;
}

// The base name itself, or the base name, "-" and exactly twelve digits.
bool PreviousName(std::string_view name, std::string_view base_name) {
  if (name == base_name) return true;
  if (!name.starts_with(base_name)) return false;
  std::string_view rest = name.substr(base_name.size());
  if (rest.size() != 13 || rest.front() != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool SameDER(X509* a, X509& b) { return a != nullptr && X509_cmp(a, &b) == 0; }

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(text, ",")) {
    std::string p(base::TrimSpace(part));
    if (p.empty() || Contains(out, p)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

quorvane::Result<x509Ptr> leafCertificate(const Bundle& bundle) {
  QV_ASSIGN_OR_RETURN(std::vector<x509Ptr> certs, parseCertificates(bundle.CertificatePEM));
  if (certs.empty()) return i18n::E("err.deploy.cert_missing");
  if (bundle.PrivateKeyPEM.Empty()) return i18n::E("err.deploy.key_missing");
  return std::move(certs.front());
}

std::string servedNote(const base::Context& ctx, std::string_view host, X509& leaf) {
  std::string addr(host);
  if (!base::SplitHostPort(host)) {
    addr = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]:443" : std::string(host) + ":443";
  }
  // The hook sees what the port presents and ends the connection there: the
  // note reads the certificate, it trusts nothing and sends no request.
  static constexpr Sentinel kSeen{"certificate read"};
  bool connected = false;
  std::vector<x509Ptr> presented;
  httpc::Request req;
  req.Method = "HEAD";
  req.URL = "https://" + addr + "/";
  req.Timeout = std::chrono::seconds(10);
  req.ConnectTimeout = std::chrono::seconds(10);
  req.Proxy = httpc::Proxy{.URL = "", .NoProxy = ""};
  req.MaxRedirects = 0;
  req.VerifyPeer = [&](const httpc::PeerChain& chain) -> quorvane::Result<void> {
    connected = true;
    for (X509* c : chain.Certificates) {
      X509_up_ref(c);
      presented.emplace_back(c);
    }
    return Error(kSeen);
  };
  (void)httpc::Do(ctx, req);
  if (!connected) return "";
  if (presented.empty() || !SameDER(presented.front().get(), leaf)) {
    return "note: " + addr + " does not serve the new certificate yet";
  }
  if (presented.size() == 1 && X509_NAME_cmp(X509_get_issuer_name(&leaf), X509_get_subject_name(&leaf)) != 0) {
    return "note: " + addr + " serves the certificate without its chain";
  }
  return "";
}

FortiGateDeployer::FortiGateDeployer(std::chrono::nanoseconds wait, std::chrono::nanoseconds poll,
                                     std::shared_ptr<httpc::ConnectionPool> transport)
    : transport_(std::move(transport)), wait_(wait), poll_(poll) {}

quorvane::Result<void> FortiGateDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseFortiGateOptions(options));
  return Ok();
}

quorvane::Result<void> FortiGateDeployer::waitReady(const base::Context& ctx, const fgClient& client) const {
  // Only marks the end of the wait: the requests themselves run under ctx.
  auto [deadline, cancel] = base::WithTimeout(ctx, wait_);
  while (true) {
    auto status = client.doRequest(ctx, "GET", "monitor/system/status", {}, std::nullopt);
    if (status) break;
    if (!fgUnreachable(status.error()) || deadline.Done()) {
      cancel();
      return std::move(status).error();
    }
    if (ctx.WaitFor(poll_)) {
      cancel();
      return *ctx.Err();
    }
  }
  cancel();
  return Ok();
}

quorvane::Result<bool> FortiGateDeployer::bindAdmin(const base::Context& ctx, const fgClient& client,
                                                    const std::string& name) const {
  auto changed = client.set(ctx, kFGAdminField, name, kFGGlobal);
  if (!changed && !fgUnreachable(changed.error())) return std::move(changed).error();
  if (changed && !*changed) return false;
  // Switching restarts the admin interface, which may cut this very request.
  QV_RETURN_IF_ERROR(waitReady(ctx, client));
  if (changed) return true;
  QV_ASSIGN_OR_RETURN(nlohmann::json global, client.object(ctx, kFGGlobal));
  auto it = global.find(std::string(kFGAdminField));
  if (it != global.end() && it->is_string() && it->get<std::string>() == name) return true;
  return std::move(changed).error();
}

quorvane::Result<Result> FortiGateDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                   const Options& options) const {
  QV_ASSIGN_OR_RETURN(fortigateOptions opts, ParseFortiGateOptions(options));
  QV_ASSIGN_OR_RETURN(x509Ptr leaf, leafCertificate(bundle));
  const fgClient client(opts.host, base::Secret(opts.token), opts.vdom,
                        transport_ ? transport_ : std::make_shared<httpc::ConnectionPool>());
  base::WipeBytes(opts.token.data(), opts.token.size());
  QV_ASSIGN_OR_RETURN(const std::string name, FGCertName(opts.cert_name, *leaf));
  std::vector<std::string> notes;

  QV_ASSIGN_OR_RETURN(const std::vector<std::string> names, client.localNames(ctx));
  if (!Contains(names, name)) {
    QV_RETURN_IF_ERROR(client.importPFX(ctx, name, bundle.CertificatePEM, bundle.PrivateKeyPEM.View(), bundle.IssuerPEM));
    notes.push_back("imported " + name);
  } else {
    QV_ASSIGN_OR_RETURN(bool same, client.holds(ctx, name, *leaf));
    if (!same) return i18n::E("err.deploy.fortigate_exists", name);
  }

  std::vector<std::string> previous;
  for (const auto& n : names) {
    if (n != name && PreviousName(n, opts.cert_name) && !Contains(previous, n)) previous.push_back(n);
  }
  for (const auto& r : opts.replace) {
    if (r == name || Contains(previous, r)) continue;
    if (Contains(names, r)) {
      previous.push_back(r);
    } else {
      notes.push_back("to replace not found: " + r);
    }
  }

  bool admin_used_previous = false;
  for (const auto& old_name : previous) {
    QV_ASSIGN_OR_RETURN(std::vector<fgRef> refs, client.usage(ctx, old_name));
    for (const auto& ref : refs) {
      const bool global = ref.Path == kFGGlobal.Path && ref.Name == kFGGlobal.Name;
      QV_ASSIGN_OR_RETURN(fgClient::swapOutcome swapped,
                          client.swap(ctx, old_name, name, global ? kFGAdminField : std::string_view(), ref));
      for (const auto& field : swapped.Changed) {
        notes.push_back(ref.String() + " " + field + ": " + name + " instead of " + old_name);
      }
      admin_used_previous = admin_used_previous || swapped.ProtectedNamedOld;
    }
  }

  struct binding {
    bool on;
    std::string field;
    fgRef ref;
  };
  std::vector<binding> bindings = {
      {opts.ssl_vpn, "servercert", fgRef{.Path = "vpn.ssl", .Name = "settings", .Mkey = "", .Vdom = ""}},
      {opts.auth_portal, "auth-cert", fgRef{.Path = "user", .Name = "setting", .Mkey = "", .Vdom = ""}},
  };
  for (const auto& vip : opts.vips) {
    bindings.push_back({true, "ssl-certificate", fgRef{.Path = "firewall", .Name = "vip", .Mkey = vip, .Vdom = ""}});
  }
  for (const auto& b : bindings) {
    if (!b.on) continue;
    QV_ASSIGN_OR_RETURN(bool changed, client.set(ctx, b.field, name, b.ref));
    if (changed) notes.push_back(b.ref.String() + " " + b.field + ": " + name);
  }

  if (opts.admin_gui || admin_used_previous) {
    QV_ASSIGN_OR_RETURN(bool switched, bindAdmin(ctx, client, name));
    if (switched) {
      notes.push_back("system global admin-server-cert: " + name);
      if (std::string note = servedNote(ctx, opts.host, *leaf); !note.empty()) notes.push_back(std::move(note));
    }
  }

  if (opts.remove_old) {
    for (const auto& old_name : previous) {
      if (auto removed = client.remove(ctx, old_name); !removed) {
        notes.push_back("kept " + old_name + ": " + removed.error().Message());
      } else {
        notes.push_back("removed " + old_name);
      }
    }
  }

  std::string message = "FortiGate " + opts.host + " uses " + name + " for " + bundle.Domain;
  if (!notes.empty()) message += ": " + base::Join(notes, "; ");
  if (previous.empty() && !opts.admin_gui && !opts.ssl_vpn && !opts.auth_portal && opts.vips_empty) {
    message +=
        "; note: no place on the FortiGate is set to use it yet; bind it in the deployment or select it on the "
        "FortiGate, renewals then follow";
  }
  return Result{.Message = std::move(message), .Text = {}};
}

}  // namespace quorvane::deploy
