#pragma once

// IIS, Exchange, Remote Desktop, WinRM, SQL Server, MailStore Server, PRTG and ScriptRunner. Declarations for the
// package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

// IIS, Exchange, Remote Desktop, WinRM and SQL Server.
// The scan's host name as a host list; none when it is empty.
std::vector<std::string> scanHosts(const env& e);
struct iisBinding {
  std::string protocol;
  std::string info;  // bindingInformation
  std::string sslFlags;
};
struct iisSite {
  std::string name;
  std::vector<iisBinding> bindings;
};
// The sites of an applicationHost.config text in file order.
Result<std::vector<iisSite>> parseIISSites(std::string_view text);
struct bindingParts {
  std::string addr;
  std::string port;
  std::string host;
  bool operator==(const bindingParts&) const = default;
};
// An IIS binding information text, address:port:host.
bindingParts splitBinding(std::string_view info);
// (thumbprint, taken from the Central Certificate Store) of an https binding.
std::pair<std::string, bool> iisBindingCert(env& e, std::string_view addr, std::string_view port,
                                            std::string_view host, std::uint32_t flags);
struct iisRoles {
  bool sccm = false;
  bool ca = false;
  bool wsus = false;
  std::vector<std::string> wsusPorts;
  bool exchange = false;
};
iisRoles iisRole(env& e);
bool isExchangeServer(env& e);
struct exchangeCert {
  std::string Thumbprint;
  std::string Services;
  bool Auth = false;
};
inline constexpr std::string_view kExchangeScript =
    "$ErrorActionPreference='Stop'; Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn; $auth = @(); "
    "try { $c = Get-AuthConfig; $auth = @($c.CurrentCertificateThumbprint, $c.PreviousCertificateThumbprint, "
    "$c.NextCertificateThumbprint) | Where-Object { $_ } } catch { }; @(Get-ExchangeCertificate | Where-Object { "
    "$_.Services -ne 'None' } | Select-Object Thumbprint, @{n='Services';e={$_.Services.ToString()}}, "
    "@{n='Auth';e={$auth -contains $_.Thumbprint}}) | ConvertTo-Json -Compress";
// The Exchange script's output: one object or a list of them.
Result<std::vector<exchangeCert>> parseExchangeCerts(std::string_view output);
App exchangeApp(const App& base, const exchangeCert& c);
scanResult scanIIS(const base::Context& ctx, env& e);
scanResult scanExchange(const base::Context& ctx, env& e);
scanResult scanRDP(const base::Context& ctx, env& e);
scanResult scanWinRM(const base::Context& ctx, env& e);
scanResult scanMSSQL(const base::Context& ctx, env& e);

// MailStore Server, PRTG and ScriptRunner.
// (program, present) of a service: its ImagePath trimmed, without the
// quotes at both ends, cut after the first ".exe".
std::pair<std::string, bool> serviceProgram(env& e, std::string_view service);
// The App of MailStoreServer.json at path with its text (or read error).
App mailStoreApp(env& e, std::string_view path, const Result<std::string>& text);
scanResult scanMailStore(const base::Context& ctx, env& e);
std::string prtgCertDir(env& e, std::string_view program);
// The TLS ports of the PRTG program with the first certificate presented.
std::pair<std::vector<std::string>, std::optional<Cert>> prtgPorts(const base::Context& ctx, env& e,
                                                                   std::string_view program);
scanResult scanPRTG(const base::Context& ctx, env& e);
scanResult scanScriptRunner(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
