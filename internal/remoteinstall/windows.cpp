#include "remoteinstall/windows_internal.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"

namespace quorvane::remoteinstall {

namespace {

constexpr int kWinRMHTTPPort = 5985;
constexpr int kWinRMHTTPSPort = 5986;

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

Result<wsman::Transport> winrmTransport(bool https) {
  return https ? wsman::Transport::NTLMOverTLS : wsman::Transport::NTLMMessageEncryption;
}

std::string pinHex(std::string_view fingerprint) {
  std::string s = base::ToUpperASCII(base::TrimSpace(fingerprint));
  if (s.starts_with("SHA256:")) s.erase(0, 7);
  std::string out;
  for (char c : s) {
    if (c == ':' || c == ' ' || c == '-') continue;
    out += c;
  }
  if (out.size() != 64) return "";
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return "";
  }
  return out;
}

std::string windowsScript(std::string_view /*data*/, std::string_view url, std::string_view sha256,
                          std::string_view ca_fingerprint) {
  std::vector<std::string> s;
  s.push_back("$ErrorActionPreference = 'Stop'");
  s.push_back("$u = " + SingleQuoted(url));
  s.push_back("$f = Join-Path $env:TEMP 'quorvane-agent-setup.exe'");
  s.push_back("[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12");
  if (std::string pin = pinHex(ca_fingerprint); !pin.empty()) {
    // The pin on the root replaces the usual checks, the host name among them.
    s.push_back(
        "[Net.ServicePointManager]::ServerCertificateValidationCallback = { param($sender, $cert, $chain, $errors) "
        "if ($chain -eq $null -or $chain.ChainElements.Count -lt 2) { return $false }; "
        "foreach ($st in $chain.ChainStatus) { if (@('UntrustedRoot', 'RevocationStatusUnknown', "
        "'OfflineRevocation') -notcontains $st.Status.ToString()) { return $false } }; "
        "$root = $chain.ChainElements[$chain.ChainElements.Count - 1].Certificate; "
        "$sha = [Security.Cryptography.SHA256]::Create(); "
        "$hex = [BitConverter]::ToString($sha.ComputeHash($root.RawData)).Replace('-', ''); "
        "return $hex -eq '" +
        pin + "' }");
  }
  s.push_back("(New-Object Net.WebClient).DownloadFile($u, $f)");
  s.push_back("$h = (Get-FileHash -Algorithm SHA256 -Path $f).Hash");
  s.push_back("if ($h -ne '" + base::ToUpperASCII(sha256) +
              "') { Remove-Item -Force -Path $f; throw \"checksum mismatch: $h\" }");
  s.push_back("& $f 'setup'");
  s.push_back("$code = $LASTEXITCODE");
  s.push_back("Remove-Item -Force -Path $f -ErrorAction SilentlyContinue");
  s.push_back("exit $code");
  return base::Join(s, "; ");
}

std::optional<std::string> archFromWindows(std::string_view text) {
  std::string v = base::ToUpperASCII(base::TrimSpace(text));
  if (v == "X86") return "386";
  if (v == "AMD64") return "amd64";
  if (v == "ARM64") return "arm64";
  return std::nullopt;
}

Result<void> installWindows(const base::Context& ctx, Job& job, const Spec& spec) {
  if (!spec.Package) return Error("no setup package");
  if (spec.Password.Empty()) return Error("a password is needed");
  wsman::Endpoint endpoint{.Host = spec.Host,
                           .Port = spec.Port >= 1 ? spec.Port : (spec.HTTPS ? kWinRMHTTPSPort : kWinRMHTTPPort),
                           .HTTPS = spec.HTTPS,
                           .Insecure = spec.Insecure};
  QV_ASSIGN_OR_RETURN(wsman::Transport transport, winrmTransport(spec.HTTPS));
  std::string address = fmt::format("{}://{}:{}", spec.HTTPS ? "https" : "http", spec.Host, endpoint.Port);
  QV_ASSIGN_OR_RETURN(auto client, wsman::Client::New(std::move(endpoint), spec.User, spec.Password.Clone(),
                                                      wsman::Parameters{}, transport));
  job.Log("msg.install.connecting_winrm", address, spec.User);

  auto arch = client->RunPowerShell(ctx, "$env:PROCESSOR_ARCHITECTURE");
  if (!arch) return Wrap("winrm", std::move(arch).error());
  auto processor = archFromWindows(arch->Stdout);
  if (!processor) {
    return Error(fmt::format("unsupported processor {} {}", base::Quote(base::TrimSpace(arch->Stdout)),
                             base::TrimSpace(arch->Stderr)));
  }
  std::string platform = "windows-" + *processor;
  job.Log("msg.install.target", std::string(base::TrimSpace(arch->Stdout)), platform);

  QV_ASSIGN_OR_RETURN(Package pkg, spec.Package(platform));
  job.Log("msg.install.download", pkg.URL);
  if (!pinHex(pkg.CAFingerprint).empty()) {
    job.Log("msg.install.download_pinned", pkg.CAFingerprint);
  } else {
    job.Log("msg.install.download_trusted");
  }
  auto ran = client->RunPowerShell(ctx, windowsScript(pkg.Data, pkg.URL, pkg.SHA256, pkg.CAFingerprint));
  if (ran) {
    job.logOutput(ran->Stdout);
    job.logOutput(ran->Stderr);
  }
  if (!ran) return Wrap("winrm", std::move(ran).error());
  if (ran->ExitCode != 0) return Error(fmt::format("setup ended with code {}", ran->ExitCode));
  return Ok();
}

}  // namespace quorvane::remoteinstall
