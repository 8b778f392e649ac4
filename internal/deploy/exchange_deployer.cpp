#include "deploy/exchange_deployer_internal.h"

#include <algorithm>
#include <chrono>

#include "base/secret.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/iis_deployer_internal.h"
#include "deploy/probe.h"
#include "deploy/prtg_deployer_internal.h"
#include "deploy/win_system.h"
#include "deploy/win_targets_internal.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

constexpr auto kExchangeScriptLimit = std::chrono::minutes(10);

constexpr std::string_view kExchangePreamble = R"PS($ErrorActionPreference = 'Stop'
if (-not (Get-Command Import-ExchangeCertificate -ErrorAction SilentlyContinue)) {
  try { Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn }
  catch { throw 'Exchange cmdlets are not available: run this deployment on an agent installed on the Exchange server.' }
}
$server = $env:COMPUTERNAME
function InternalTls {
  $t = ''
  try { $t = [string](Get-TransportService -Identity $server).InternalTransportCertificateThumbprint } catch { }
  if (-not $t) {
    try {
      $bytes = (Get-ExchangeServer -Identity $server).InternalTransportCertificate
      if ($bytes) { $t = [System.Security.Cryptography.X509Certificates.X509Certificate2]::new([byte[]]$bytes).Thumbprint }
    } catch { }
  }
  if ($t) { return $t.ToUpperInvariant() }
  return ''
}
function KeepInternalTls($before) {
  $now = InternalTls
  if ($before -and $now -ne $before) {
    Enable-ExchangeCertificate -Server $server -Thumbprint $before -Services SMTP -Force
    throw ('the internal transport certificate changed from ' + $before + ' to ' + $now + '; ' + $before + ' is set again')
  }
  Write-Output ("QUORVANE-INTERNAL-TLS`t" + $before)
}
)PS";

// After the preamble and $services: import unless Exchange holds the
// certificate, enable it, name it for IMAP and POP.
constexpr std::string_view kExchangeMain = R"PS($names = @($env:QUORVANE_EXCHANGE_NAMES -split "`n" | Where-Object { $_ -ne '' })
$wanted = [string]$env:QUORVANE_EXCHANGE_IMAP_POP_NAME
$internal = InternalTls
if (-not (Get-ExchangeCertificate -Server $server -Thumbprint $thumb -ErrorAction SilentlyContinue)) {
  $pw = ConvertTo-SecureString -String $env:QUORVANE_EXCHANGE_PFX_PASSWORD -AsPlainText -Force
  Import-ExchangeCertificate -Server $server -FileData ([System.IO.File]::ReadAllBytes($env:QUORVANE_EXCHANGE_PFX)) -Password $pw | Out-Null
  Write-Output 'imported'
} else {
  Write-Output 'already imported'
}
if ($services -ne '') { Enable-ExchangeCertificate -Server $server -Thumbprint $thumb -Services $services -Force }
function Covered($name) {
  foreach ($n in $names) { if ($name -like $n) { return $true } }
  return $false
}
foreach ($kind in @('Imap', 'Pop')) {
  if (($services -split ',') -notcontains $kind.ToUpperInvariant()) { continue }
  $current = [string](& "Get-${kind}Settings" -Server $server).X509CertificateName
  $name = ''
  if ($wanted) { $name = $wanted }
  elseif ($current -and (Covered $current)) { $name = $current }
  else { $name = @($names | Where-Object { -not $_.StartsWith('*') })[0] }
  if (-not $name) { throw ('No name for ' + $kind + ': the certificate has only wildcard names; set imap_pop_name to a host name it covers (for example mail.example.com)') }
  if ($name -ne $current) {
    & "Set-${kind}Settings" -Server $server -X509CertificateName $name
    Write-Output ($kind + ' name: ' + $name)
  }
  if ($kind -eq 'Imap') { $svc = @('MSExchangeIMAP4', 'MSExchangeIMAP4BE') } else { $svc = @('MSExchangePOP3', 'MSExchangePOP3BE') }
  foreach ($s in $svc) {
    $running = Get-Service -Name $s -ErrorAction SilentlyContinue
    if ($running -and $running.Status -eq 'Running') { Restart-Service -Name $s }
  }
}
KeepInternalTls $internal
Write-Output 'done'
)PS";

constexpr std::string_view kExchangeReenable = R"PS(if (-not (Get-Command Enable-ExchangeCertificate -ErrorAction SilentlyContinue)) { Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn }
Enable-ExchangeCertificate -Server $env:COMPUTERNAME -Thumbprint $thumb -Services IIS -Force
)PS";

struct exchangeOptions {
  exchangeServices services;
  bool smtp_external = false;
  bool allow_ecc = false;
  std::string imap_pop_name;
};

bool HasService(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string NoneOr(std::string_view thumbprint) {
  return thumbprint.empty() ? i18n::MsgArg("msg.deploy.none") : std::string(thumbprint);
}

}  // namespace

quorvane::Result<exchangeServices> exchangeServiceList(const Options& options) {
  std::string text = textValue(options, "services");
  if (text.empty()) text = "IIS,IMAP,POP";
  exchangeServices out;
  for (std::string_view part : base::Split(text, ",")) {
    const std::string name = base::ToUpperASCII(base::TrimSpace(part));
    if (name.empty()) continue;
    if (name != "IIS" && name != "IMAP" && name != "POP" && name != "SMTP") {
      return i18n::E("err.deploy.exchange_service", base::Quote(name));
    }
    if (name == "SMTP") {
      out.SMTPNamed = true;
    } else {
      out.List.push_back(name);
    }
  }
  if (out.List.empty() && !isYes(options, "smtp_external")) return i18n::E("err.deploy.exchange_no_services");
  return out;
}

std::string exchangePreamble(std::string_view thumbprint) {
  return std::string(kExchangePreamble) + "$thumb = " + psQuote(thumbprint) + "\n";
}

std::string exchangeScript(std::string_view thumbprint, const std::vector<std::string>& services) {
  return exchangePreamble(thumbprint) + "$services = " + psQuote(base::Join(services, ",")) + "\n" +
         std::string(kExchangeMain);
}

std::string exchangeReenableScript(std::string_view thumbprint) {
  return "$ErrorActionPreference = 'Stop'\n$thumb = " + psQuote(thumbprint) + "\n" + std::string(kExchangeReenable);
}

markedOutput exchangeMarker(std::string_view output, std::string_view marker) {
  const std::string text = replaceAll(output, "\r\n", "\n");
  const std::string prefix = std::string(marker) + "\t";
  const std::string connector = std::string(kConnectorMarker) + "\t";
  markedOutput out;
  std::vector<std::string> kept;
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.starts_with(prefix)) {
      out.Value = base::ToUpperASCII(base::TrimSpace(line.substr(prefix.size())));
    } else if (!line.starts_with(connector)) {
      kept.emplace_back(line);
    }
  }
  out.Rest = base::Join(kept, "\n");
  return out;
}

std::string lastLines(std::string_view text, std::size_t n) {
  const std::string normal = replaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(normal, "\n")) {
    line = base::TrimSpace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return base::Join(lines, " | ");
}

std::vector<exchangeConnector> exchangeConnectors(std::string_view output) {
  const std::string text = replaceAll(output, "\r\n", "\n");
  std::vector<exchangeConnector> out;
  for (std::string_view line : base::Split(text, "\n")) {
    auto first = line.find('\t');
    if (first == std::string_view::npos || line.substr(0, first) != kConnectorMarker) continue;
    auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    out.push_back(exchangeConnector{.id = std::string(line.substr(first + 1, second - first - 1)),
                                    .tls = std::string(base::TrimSpace(line.substr(second + 1)))});
  }
  return out;
}

ExchangeDeployer::ExchangeDeployer(std::shared_ptr<const winSystem> sys, RunPS run_ps, Presented presented,
                                   SMTPPresented smtp_presented, std::shared_ptr<const logging::Logger> log)
    : sys_(std::move(sys)),
      run_(run_ps ? std::move(run_ps) : defaultShellRunner()),
      presented_(std::move(presented)),
      smtp_presented_(std::move(smtp_presented)),
      log_(targetLogger(std::move(log))) {}

std::unique_ptr<ExchangeDeployer> NewExchangeDeployer() {
  return std::make_unique<ExchangeDeployer>(newWinSystem(), nullptr, nullptr, nullptr);
}

quorvane::Result<void> ExchangeDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(exchangeServiceList(options));
  return Ok();
}

ShellResult ExchangeDeployer::run(const base::Context& ctx, const std::string& script,
                                  const std::vector<std::string>& env) const {
  auto [limited, cancel] = base::WithTimeout(ctx, kExchangeScriptLimit);
  ShellResult out = run_(limited, "powershell", script, env);
  cancel();
  return out;
}

quorvane::Result<std::string> ExchangeDeployer::present(const base::Context& ctx, std::string_view port) const {
  if (presented_) return presented_(ctx, port);
  return presentedThumbprint(ctx, "127.0.0.1", port, "");
}

std::string ExchangeDeployer::binding(std::string_view key) const {
  auto listed = sys_->sslBindings();
  if (!listed) return "";
  for (const auto& b : *listed) {
    if (b.Key == key) return base::ToUpperASCII(b.Hash);
  }
  return "";
}

Error ExchangeDeployer::reenableIIS(const base::Context& ctx, Error err, bool iis, std::string_view previous,
                                    std::string_view thumbprint) const {
  if (!iis || previous.empty() || sameThumbprint(previous, thumbprint)) return err;
  ShellResult out = run(ctx, exchangeReenableScript(previous), {});
  if (!out.Failure) return err;
  log_->Error("enable previous exchange iis certificate failed",
              {{"thumbprint", previous}, {"error", *out.Failure}, {"output", lastLines(out.Output, 6)}});
  return withTail(std::move(err), "; " + std::string(previous) + " could not be enabled again: " +
                                      out.Failure->Message() + ": " + lastLines(out.Output, 6));
}

quorvane::Result<Result> ExchangeDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                  const Options& options) const {
  exchangeOptions o;
  QV_ASSIGN_OR_RETURN(o.services, exchangeServiceList(options));
  o.smtp_external = isYes(options, "smtp_external");
  o.allow_ecc = isYes(options, "allow_ecc");
  const std::vector<std::string>& list = o.services.List;
  const bool iis = HasService(list, "IIS");

  const std::string key_type = keyAlgorithm(bundle.PrivateKeyPEM.View());
  if (key_type != "RSA" && !o.allow_ecc) return i18n::E("err.deploy.exchange_ecc", NoneOr(key_type));
  QV_ASSIGN_OR_RETURN(leafNames leaf, exchangeLeaf(bundle));
  const std::string thumb = ossl::Hex(ossl::SHA1(ossl::CertDER(*leaf.Leaf)), ossl::HexCase::Upper);
  const std::string previous_iis = binding("0.0.0.0:443");
  const std::string previous_backend = binding("0.0.0.0:444");

  QV_ASSIGN_OR_RETURN(std::string password, randomPassword());
  QV_ASSIGN_OR_RETURN(std::string pfx, EncodePFX(password, PFXEncoding::Legacy, bundle.CertificatePEM,
                                                 bundle.PrivateKeyPEM.View(), bundle.IssuerPEM));
  QV_ASSIGN_OR_RETURN(std::filesystem::path temp, privateTempDir("quorvane-exchange-*"));
  removeOnExit cleanup(temp);
  const std::filesystem::path pfx_path = temp / "cert.pfx";
  QV_RETURN_IF_ERROR(writeInPlace(pfx_path, pfx, 0600));
  o.imap_pop_name = textValue(options, "imap_pop_name");
  QV_RETURN_IF_ERROR(checkCommandName(o.imap_pop_name));

  std::vector<std::string> env = {
      "QUORVANE_EXCHANGE_NAMES=" + base::Join(leaf.Names, "\n"),
      "QUORVANE_EXCHANGE_IMAP_POP_NAME=" + o.imap_pop_name,
      "QUORVANE_EXCHANGE_PFX=" + pfx_path.string(),
      "QUORVANE_EXCHANGE_PFX_PASSWORD=" + password,
  };
  ShellResult out = run(ctx, exchangeScript(thumb, list), env);
  base::WipeBytes(password.data(), password.size());
  base::WipeBytes(env[3].data(), env[3].size());
  const markedOutput main = exchangeMarker(out.Output, kInternalTLSMarker);
  if (out.Failure) return i18n::Wrap(*out.Failure, "err.deploy.exchange_script", lastLines(main.Rest, 6));
  // A PowerShell that ran nothing ends as well as one that imported:
  // Exchange keeps its certificates in the machine's personal store, so the
  // import is read back there before anything counts as done.
  if (!sys_->hasCert("My", thumb)) return i18n::E("err.deploy.import_not_in_store", "Cert:\\LocalMachine\\My", thumb);

  if (const std::string backend = binding("0.0.0.0:444");
      !previous_backend.empty() && !sameThumbprint(backend, previous_backend)) {
    Error err = i18n::E("err.deploy.exchange_backend", NoneOr(backend), previous_backend);
    if (!backend.empty()) {
      const sslBinding moved{.Key = "0.0.0.0:444", .SNI = false, .Hash = backend};
      err = restoreBindings(std::move(err), *sys_, *log_,
                            {changedBinding{.Binding = moved, .Previous = previous_backend}});
    }
    return reenableIIS(ctx, std::move(err), iis, previous_iis, thumb);
  }

  std::string message =
      "Exchange uses certificate " + thumb + " for " + bundle.Domain + " (" + base::Join(list, ", ") + ")";
  if (iis) {
    auto served = present(ctx, "443");
    if (!served || !sameThumbprint(*served, thumb)) {
      Error why = served ? i18n::E("err.deploy.presents", i18n::MsgArg("msg.deploy.port", "443"), *served)
                         : served.error();
      return reenableIIS(ctx, i18n::Wrap(std::move(why), "err.deploy.exchange_iis", NoneOr(previous_iis)), iis,
                         previous_iis, thumb);
    }
  }
  for (const auto& [service, port] : {std::pair{"IMAP", "993"}, std::pair{"POP", "995"}}) {
    if (!HasService(list, service)) continue;
    auto served = present(ctx, port);
    if (!served) {
      message += std::string("; ") + service + " (port " + port + ") not checked: " + served.error().Message();
    } else if (!sameThumbprint(*served, thumb)) {
      message += std::string("; WARNING: ") + service + " (port " + port + ") still presents " + *served;
    }
  }
  if (!previous_backend.empty()) message += "; Back End (port 444) keeps " + previous_backend;
  if (o.smtp_external) {
    QV_ASSIGN_OR_RETURN(std::vector<std::string> ids, smtpExternal(ctx, thumb));
    message += "; SMTP from the Internet (" + base::Join(ids, ", ") + ") presents it";
  } else if (o.services.SMTPNamed) {
    message += "; SMTP not changed: switch on SMTP from the Internet for that, the internal transport keeps its "
               "certificate in any case";
  }
  if (!main.Value.empty()) message += "; internal transport keeps " + main.Value;
  if (const std::string tail = lastLines(main.Rest, 3); !tail.empty()) message += "; " + tail;
  return Result{.Message = std::move(message)};
}

}  // namespace quorvane::deploy
