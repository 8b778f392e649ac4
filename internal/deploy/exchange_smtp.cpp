#include <chrono>

#include "base/strings.h"
#include "deploy/exchange_deployer_internal.h"
#include "deploy/iis_deployer_internal.h"
#include "deploy/probe.h"
#include "deploy/win_targets_internal.h"
#include "i18n/message.h"
#include "logging/logging.h"

namespace quorvane::deploy {
namespace {

// After the preamble: NETWORK SERVICE may read the key, the front end
// connectors open to every sender on port 25 get the certificate.
constexpr std::string_view kExchangeSMTPPart = R"PS($internal = InternalTls
$c = Get-ExchangeCertificate -Server $server -Thumbprint $thumb
$tls = '<I>' + $c.Issuer + '<S>' + $c.Subject
try {
  $cert = Get-Item -LiteralPath ('Cert:\LocalMachine\My\' + $thumb)
  $key = [System.Security.Cryptography.X509Certificates.RSACertificateExtensions]::GetRSAPrivateKey($cert)
  if ($key -is [System.Security.Cryptography.RSACng]) {
    $file = Join-Path $env:ProgramData ('Microsoft\Crypto\Keys\' + $key.Key.UniqueName)
  } else {
    $file = Join-Path $env:ProgramData ('Microsoft\Crypto\RSA\MachineKeys\' + $cert.PrivateKey.CspKeyContainerInfo.UniqueKeyContainerName)
  }
  $acl = Get-Acl -LiteralPath $file
  $sid = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-20')
  $acl.AddAccessRule((New-Object System.Security.AccessControl.FileSystemAccessRule($sid, 'Read', 'Allow')))
  Set-Acl -LiteralPath $file -AclObject $acl
} catch {
  Write-Output ('key access for NETWORK SERVICE not set: ' + $_.Exception.Message)
}
$connectors = @(Get-ReceiveConnector -Server $server | Where-Object {
  $rc = $_
  $open = @($rc.RemoteIPRanges | ForEach-Object { ([string]$_).ToLowerInvariant() } | Where-Object { $_ -eq '0.0.0.0-255.255.255.255' -or $_ -eq '::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff' })
  [string]$rc.TransportRole -eq 'FrontendTransport' -and @($rc.Bindings | Where-Object { $_.Port -eq 25 }).Count -gt 0 -and $open.Count -gt 0
})
if ($connectors.Count -eq 0) { throw 'no front end receive connector takes mail from the Internet on port 25' }
foreach ($rc in $connectors) {
  Write-Output ("QUORVANE-RECEIVE-CONNECTOR`t" + [string]$rc.Identity + "`t" + [string]$rc.TlsCertificateName)
  if ([string]$rc.TlsCertificateName -ne $tls) { Set-ReceiveConnector -Identity $rc.Identity -TlsCertificateName $tls }
}
Restart-Service MSExchangeFrontEndTransport
KeepInternalTls $internal
Write-Output 'smtp done'
)PS";

constexpr auto kSMTPPatience = std::chrono::minutes(3);

}  // namespace

std::string exchangeSMTPScript(std::string_view thumbprint) {
  return exchangePreamble(thumbprint) + std::string(kExchangeSMTPPart);
}

std::string exchangeSMTPRollbackScript(const std::vector<exchangeConnector>& connectors) {
  std::string out =
      "$ErrorActionPreference = 'Stop'\n"
      "if (-not (Get-Command Set-ReceiveConnector -ErrorAction SilentlyContinue)) { Add-PSSnapin "
      "Microsoft.Exchange.Management.PowerShell.SnapIn }\n";
  for (const auto& c : connectors) {
    out += "Set-ReceiveConnector -Identity " + psQuote(c.id) + " -TlsCertificateName " +
           (c.tls.empty() ? std::string("$null") : psQuote(c.tls)) + "\n";
  }
  out += "Restart-Service MSExchangeFrontEndTransport\n";
  return out;
}

quorvane::Result<std::string> ExchangeDeployer::presentSMTP(const base::Context& ctx) const {
  if (smtp_presented_) return smtp_presented_(ctx);
  return presentedSTARTTLS(ctx, "127.0.0.1", "25", kSMTPPatience);
}

Error ExchangeDeployer::rollBackConnectors(const base::Context& ctx, Error err,
                                           const std::vector<exchangeConnector>& connectors) const {
  ShellResult out = run(ctx, exchangeSMTPRollbackScript(connectors), {});
  if (!out.Failure) return err;
  const std::string why = out.Failure->Message() + ": " + lastLines(out.Output, 6);
  log_->Error("restore exchange receive connectors failed", {{"connectors", static_cast<long long>(connectors.size())},
                                                             {"error", why}});
  return withTail(std::move(err), "; the receive connectors could not be restored: " + why);
}

quorvane::Result<std::vector<std::string>> ExchangeDeployer::smtpExternal(const base::Context& ctx,
                                                                          std::string_view thumbprint) const {
  ShellResult out = run(ctx, exchangeSMTPScript(thumbprint), {});
  const std::vector<exchangeConnector> connectors = exchangeConnectors(out.Output);
  const markedOutput rest = exchangeMarker(out.Output, kInternalTLSMarker);
  if (out.Failure) {
    Error err = i18n::Wrap(*out.Failure, "err.deploy.exchange_smtp", lastLines(rest.Rest, 6));
    if (connectors.empty()) return err;
    return rollBackConnectors(ctx, std::move(err), connectors);
  }
  auto served = presentSMTP(ctx);
  if (!served || !sameThumbprint(*served, thumbprint)) {
    Error why = served ? i18n::E("err.deploy.presents", i18n::MsgArg("msg.deploy.port", "25"), *served)
                       : served.error();
    return rollBackConnectors(ctx, i18n::Wrap(std::move(why), "err.deploy.exchange_smtp_not_served"), connectors);
  }
  std::vector<std::string> ids;
  for (const auto& c : connectors) ids.push_back(c.id);
  return ids;
}

}  // namespace quorvane::deploy
