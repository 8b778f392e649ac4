// IIS sites, Exchange certificates, the Remote Desktop listener, WinRM
// HTTPS listeners and SQL Server instances of a Windows host.

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"
#include "i18n/message.h"

namespace quorvane::discover {
namespace {

using json = nlohmann::json;

constexpr std::string_view kHTTPParams = "SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\";
constexpr std::string_view kTerminalServer = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
constexpr std::string_view kWSUSSetup = "SOFTWARE\\Microsoft\\Update Services\\Server\\Setup";
constexpr std::string_view kSQLServer = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\";

// sslFlags as IIS stores it: an unsigned 32-bit number; anything else is 0.
std::uint32_t SSLFlags(std::string_view text) {
  if (text.empty() || text.size() > 10) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(v);
}

bool Present(env& e, std::string_view key, std::string_view name) { return e.win->regValue(key, name).second; }

// A value that is present and not empty; empty otherwise.
std::string NonEmpty(env& e, std::string_view key, std::string_view name) {
  auto [v, present] = e.win->regValue(key, name);
  return present ? v : std::string();
}

bool ListensOn(const App& app, std::string_view port) {
  for (const auto& l : app.Listen) {
    if (l == port) return true;
  }
  return false;
}

bool ListensOnAny(const App& app, const std::vector<std::string>& ports) {
  for (const auto& p : ports) {
    if (ListensOn(app, p)) return true;
  }
  return false;
}

std::string WindowsFolder(const env& e) {
  if (e.root.empty()) {
    if (const char* w = std::getenv("windir"); w != nullptr && *w != '\0') return w;
  }
  return "C:\\Windows";
}

std::string RemoveBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

std::string JSONText(const json& item, const char* name) {
  auto it = item.find(name);
  if (it == item.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string(name) + " is not text");
  return it->get<std::string>();
}

bool JSONBool(const json& item, const char* name) {
  auto it = item.find(name);
  if (it == item.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(std::string(name) + " is not a boolean");
  return it->get<bool>();
}

}  // namespace

std::vector<std::string> scanHosts(const env& e) {
  if (e.hostname.empty()) return {};
  return {e.hostname};
}

Result<std::vector<iisSite>> parseIISSites(std::string_view text) {
  pugi::xml_document doc;
  // pugixml resolves no entities beyond the predefined ones and skips the DOCTYPE.
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (!res) return Error(std::string("applicationHost.config: ") + res.description());
  std::vector<iisSite> out;
  for (auto sites : doc.child("configuration").child("system.applicationHost").children("sites")) {
    for (auto site : sites.children("site")) {
      iisSite s{.name = site.attribute("name").value(), .bindings = {}};
      for (auto bindings : site.children("bindings")) {
        for (auto b : bindings.children("binding")) {
          s.bindings.push_back({.protocol = b.attribute("protocol").value(),
                                .info = b.attribute("bindingInformation").value(),
                                .sslFlags = b.attribute("sslFlags").value()});
        }
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

bindingParts splitBinding(std::string_view info) {
  const auto parts = base::Split(info, ":");
  if (parts.size() < 3) return {};
  if (info.starts_with("[")) {
    if (const auto close = info.find(']'); close != std::string_view::npos) {
      std::string_view rest = info.substr(close + 1);
      if (rest.starts_with(":")) rest.remove_prefix(1);
      if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        return {std::string(info.substr(1, close - 1)), std::string(rest.substr(0, colon)),
                std::string(rest.substr(colon + 1))};
      }
    }
  }
  // The host keeps any colons after the second.
  const std::size_t second = parts[0].size() + 1 + parts[1].size();
  return {std::string(parts[0]), std::string(parts[1]), std::string(info.substr(second + 1))};
}

std::pair<std::string, bool> iisBindingCert(env& e, std::string_view addr, std::string_view port,
                                            std::string_view host, std::uint32_t flags) {
  if ((flags & 2) != 0) return {"", true};
  const std::string p(port);
  std::vector<std::string> keys;
  if ((flags & 1) != 0 && !host.empty()) keys.push_back("SslSniBindingInfo\\" + std::string(host) + ":" + p);
  if (!addr.empty() && addr != "*") {
    const std::string a = addr.find(':') != std::string_view::npos ? "[" + std::string(addr) + "]" : std::string(addr);
    keys.push_back("SslBindingInfo\\" + a + ":" + p);
  }
  keys.push_back("SslBindingInfo\\0.0.0.0:" + p);
  keys.push_back("SslBindingInfo\\[::]:" + p);
  for (const auto& k : keys) {
    if (std::string hash = NonEmpty(e, std::string(kHTTPParams) + k, "SslCertHash"); !hash.empty()) return {hash, false};
  }
  return {"", false};
}

bool isExchangeServer(env& e) {
  return e.win && Present(e, "SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup", "MsiInstallPath") &&
         Present(e, std::string(kServicesKey) + "\\MSExchangeServiceHost", "ImagePath");
}

iisRoles iisRole(env& e) {
  iisRoles r;
  if (!e.win) return r;
  r.sccm = Present(e, std::string(kServicesKey) + "\\SMS_EXECUTIVE", "ImagePath");
  r.ca = Present(e, std::string(kServicesKey) + "\\CertSvc", "ImagePath");
  auto [port, wsus] = e.win->regValue(kWSUSSetup, "PortNumber");
  r.wsus = wsus;
  if (wsus) {
    r.wsusPorts = {"8530", "8531"};
    if (auto p = base::ParseInt(port); p && *p > 0 && *p < std::numeric_limits<std::int64_t>::max()) {
      r.wsusPorts.push_back(std::to_string(*p));
      r.wsusPorts.push_back(std::to_string(*p + 1));
    }
  }
  r.exchange = isExchangeServer(e);
  return r;
}

scanResult scanIIS(const base::Context&, env& e) {
  const std::string path = WindowsFolder(e) + "\\System32\\inetsrv\\config\\applicationHost.config";
  auto text = e.read(path);
  if (!text) return {};
  auto sites = parseIISSites(*text);
  if (!sites) return {{}, std::move(sites.error())};
  const iisRoles roles = iisRole(e);
  scanResult out;
  for (const auto& site : *sites) {
    found f;
    App& app = f.app;
    app = App{.Kind = "iis", .Name = site.name, .Source = path};
    std::string sugHost, sugPort;
    bool haveHTTPS = false, ccs = false;
    std::vector<std::string> noCert;
    for (const auto& b : site.bindings) {
      auto [addr, port, host] = splitBinding(b.info);
      if (port.empty()) continue;
      app.Listen.push_back(port);
      if (!host.empty()) app.Hosts.push_back(host);
      if (base::EqualFoldASCII(b.protocol, "https")) {
        app.TLS = true;
        if (!haveHTTPS) {
          haveHTTPS = true;
          sugPort = port;
          sugHost = host;
        }
        if (!e.win) continue;
        auto [thumb, central] = iisBindingCert(e, addr, port, host, SSLFlags(b.sslFlags));
        if (central) ccs = true;
        if (thumb.empty()) {
          noCert.push_back(port);
        } else if (app.Thumbprint.empty()) {
          app.Thumbprint = thumb;
          app.Cert = e.win->storeCert(thumb);
        }
      } else if (sugHost.empty()) {
        sugHost = host;
      }
    }
    Suggestion s{.Type = "iis", .Config = {{"site_name", site.name}}};
    if (!sugHost.empty()) s.Config["host"] = sugHost;
    s.Config["port"] = haveHTTPS ? sugPort : "443";
    if (site.name.empty()) s.Config.erase("site_name");
    app.Suggest = std::move(s);

    if (ccs) {
      app.Managed = "ccs";
      app.ManagedBy = "IIS Central Certificate Store";
    } else if (app.TLS && app.Thumbprint.empty() && e.win) {
      app.TLS = false;
      noteManagedBy(app, "msg.scan.binding_no_cert", base::Join(uniq(noCert), ", "));
    }
    if (roles.wsus && ListensOnAny(app, roles.wsusPorts)) {
      // The update server's own site keeps its suggestion.
    } else if (roles.sccm) {
      app.Managed = "pki";
      noteManagedBy(app, "msg.scan.pki_sccm");
    } else if (roles.ca && site.name == "Default Web Site") {
      app.Managed = "pki";
      noteManagedBy(app, "msg.scan.pki_ca");
    }
    if (roles.exchange) {
      if (site.name == "Exchange Back End" || ListensOn(app, "444")) {
        app.Managed = "exchange";
        noteManagedBy(app, "msg.scan.exchange_backend");
      } else if (site.name == "Default Web Site") {
        app.Managed = "exchange";
        noteManagedBy(app, "msg.scan.exchange_frontend");
      }
    }
    out.apps.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<exchangeCert>> parseExchangeCerts(std::string_view output) {
  std::string text(base::TrimSpace(output));
  if (text.starts_with("{")) text = "[" + text + "]";
  auto fail = [](std::string why) { return Error("decode Exchange certificates: " + why); };
  if (jsonTooDeep(text, kMaxJSONDepth)) return fail("nested too deep");
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("not JSON");
  if (!doc.is_array()) return fail("not a list");
  std::vector<exchangeCert> out;
  try {
    for (const auto& item : doc) {
      if (!item.is_object()) throw std::invalid_argument("an entry is not an object");
      out.push_back({.Thumbprint = JSONText(item, "Thumbprint"),
                     .Services = JSONText(item, "Services"),
                     .Auth = JSONBool(item, "Auth")});
    }
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  return out;
}

App exchangeApp(const App& base, const exchangeCert& c) {
  App app = base;
  app.Name = c.Services;
  app.Thumbprint = base::ToUpperASCII(c.Thumbprint);
  std::vector<std::string> parts;
  for (auto p : base::Split(c.Services, ",")) parts.emplace_back(base::TrimSpace(p));
  std::vector<std::string> served;
  for (std::string_view svc : {"IIS", "IMAP", "POP"}) {
    for (const auto& p : parts) {
      if (base::EqualFoldASCII(p, svc)) {
        served.emplace_back(svc);
        break;
      }
    }
  }
  if (c.Auth) {
    app.Managed = "exchange";
    noteManagedBy(app, "msg.scan.exchange_auth");
  } else if (!served.empty()) {
    app.Suggest = Suggestion{.Type = "exchange", .Config = {{"services", base::Join(served, ",")}}};
  } else {
    app.Managed = "exchange";
    noteManagedBy(app, "msg.scan.exchange_internal", c.Services);
  }
  return app;
}

scanResult scanExchange(const base::Context& ctx, env& e) {
  if (!isExchangeServer(e)) return {};
  found base{.app = App{.Kind = "exchange", .Hosts = scanHosts(e), .Listen = {"443", "25"}, .TLS = true}, .tr = {}};
  RunOutput got = e.run(ctx, "powershell", {"-NoProfile", "-NonInteractive", "-Command", std::string(kExchangeScript)});
  if (got.Err) return {{base}, i18n::Wrap(*got.Err, "err.scan.exchange")};
  auto certs = parseExchangeCerts(got.Output);
  if (!certs) return {{base}, std::move(certs.error())};
  if (certs->empty()) return {{base}, std::nullopt};
  scanResult out;
  for (const auto& c : *certs) {
    found f{.app = exchangeApp(base.app, c), .tr = {}};
    f.app.Cert = e.win->storeCert(f.app.Thumbprint);
    out.apps.push_back(std::move(f));
  }
  return out;
}

scanResult scanRDP(const base::Context&, env& e) {
  if (!e.win) return {};
  auto [deny, present] = e.win->regValue(kTerminalServer, "fDenyTSConnections");
  if (!present || deny != "0") return {};
  found f{.app = App{.Kind = "rdp", .Hosts = scanHosts(e), .Listen = {"3389"}, .TLS = true}, .tr = {}};
  const std::string key = std::string(kTerminalServer) + "\\WinStations\\RDP-Tcp";
  if (auto [port, has] = e.win->regValue(key, "PortNumber"); has) f.app.Listen = {port};
  if (std::string hash = NonEmpty(e, key, "SSLCertificateSHA1Hash"); !hash.empty()) {
    f.app.Thumbprint = hash;
    f.app.Cert = e.win->storeCert(hash);
  } else if (auto certs = e.win->storeCerts("Remote Desktop"); !certs.empty()) {
    f.app.Cert = certs.front();
    f.app.Thumbprint = certs.front().Thumbprint;
    f.app.Managed = "system";
  }
  return {{std::move(f)}, std::nullopt};
}

scanResult scanWinRM(const base::Context&, env& e) {
  if (!e.win) return {};
  const std::string root = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WSMAN\\Listener";
  scanResult out;
  for (const auto& name : e.win->regSubkeys(root)) {
    if (!base::ToUpperASCII(name).ends_with("+HTTPS")) continue;
    const std::string key = root + "\\" + name;
    found f{.app = App{.Kind = "winrm", .Name = name, .Listen = {"5986"}, .TLS = true}, .tr = {}};
    if (std::string port = NonEmpty(e, key, "Port"); !port.empty()) f.app.Listen = {port};
    if (std::string host = NonEmpty(e, key, "hostname"); !host.empty()) f.app.Hosts = {host};
    if (std::string thumb = base::ToUpperASCII(RemoveBlanks(NonEmpty(e, key, "certThumbprint"))); !thumb.empty()) {
      f.app.Thumbprint = thumb;
      f.app.Cert = e.win->storeCert(thumb);
    }
    out.apps.push_back(std::move(f));
  }
  return out;
}

scanResult scanMSSQL(const base::Context&, env& e) {
  if (!e.win) return {};
  const std::string names = std::string(kSQLServer) + "Instance Names\\SQL";
  scanResult out;
  for (const auto& name : e.win->regValueNames(names)) {
    auto [id, present] = e.win->regValue(names, name);
    if (!present) continue;
    const std::string base = std::string(kSQLServer) + id + "\\MSSQLServer\\SuperSocketNetLib";
    found f{.app = App{.Kind = "mssql", .Name = name, .Hosts = scanHosts(e), .Listen = {"1433"}}, .tr = {}};
    if (std::string port = NonEmpty(e, base + "\\Tcp\\IPAll", "TcpPort"); !port.empty()) f.app.Listen = {port};
    if (std::string cert = NonEmpty(e, base, "Certificate"); !cert.empty()) {
      f.app.TLS = true;
      f.app.Thumbprint = base::ToUpperASCII(cert);
      f.app.Cert = e.win->storeCert(f.app.Thumbprint);
    }
    if (e.win->regValue(base, "ForceEncryption") == std::pair<std::string, bool>{"1", true}) f.app.TLS = true;
    out.apps.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorvane::discover
