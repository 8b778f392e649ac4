#include "remoteinstall/windows_internal.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quorvane::remoteinstall {
namespace {

TEST(PinHexTest, Table) {
  const std::string hex = "AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01";
  std::string pairs = "sha256:";
  for (std::size_t i = 0; i < hex.size(); i += 2) pairs += (i ? ":" : "") + base::ToLowerASCII(hex.substr(i, 2));
  const struct {
    std::string_view name;
    std::string in, want;
  } kCases[] = {
      {.name = "sha256 and colon pairs", .in = pairs, .want = hex},
      {.name = "bare upper case", .in = hex, .want = hex},
      {.name = "bare lower case with blanks", .in = "  " + base::ToLowerASCII(hex) + "\n", .want = hex},
      {.name = "upper prefix, dashes and blanks", .in = "SHA256:" + hex.substr(0, 10) + "- " + hex.substr(10),
       .want = hex},
      {.name = "too short", .in = hex.substr(2), .want = ""},
      {.name = "too long", .in = hex + "00", .want = ""},
      {.name = "not hexadecimal", .in = hex.substr(1) + "G", .want = ""},
      {.name = "empty", .in = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pinHex(c.in), c.want);
  }
}

TEST(ArchFromWindowsTest, Table) {
  const struct {
    std::string_view name, in;
    std::optional<std::string> want;
  } kCases[] = {
      {.name = "amd64 lower case with line end", .in = "amd64\r\n", .want = "amd64"},
      {.name = "AMD64", .in = "AMD64", .want = "amd64"},
      {.name = "x86", .in = " x86 ", .want = "386"},
      {.name = "ARM64", .in = "ARM64\n", .want = "arm64"},
      {.name = "IA64", .in = "IA64", .want = std::nullopt},
      {.name = "empty", .in = "", .want = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archFromWindows(c.in), c.want);
  }
}

TEST(WindowsScriptTest, GoldenWithAndWithoutPin) {
  const std::string pin = "AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01CD23EF45AB01";
  const std::string sha = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string url = "https://srv.example:8443/api/v1/agent-setup/tok'en";
  // Statements 6 to 12, the same with and without a pin.
  const std::string kDownloadAndRun =
      "(New-Object Net.WebClient).DownloadFile($u, $f); "
      "$h = (Get-FileHash -Algorithm SHA256 -Path $f).Hash; "
      "if ($h -ne '0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0') "
      "{ Remove-Item -Force -Path $f; throw \"checksum mismatch: $h\" }; "
      "& $f 'setup'; "
      "$code = $LASTEXITCODE; "
      "Remove-Item -Force -Path $f -ErrorAction SilentlyContinue; "
      "exit $code";
  EXPECT_EQ(windowsScript("program bytes", url, sha, ""),
            "$ErrorActionPreference = 'Stop'; "
            "$u = 'https://srv.example:8443/api/v1/agent-setup/tok''en'; "
            "$f = Join-Path $env:TEMP 'quorvane-agent-setup.exe'; "
            "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12; " +
                kDownloadAndRun);
  EXPECT_EQ(windowsScript("", "https://h/x", sha, "sha256:" + base::ToLowerASCII(pin)),
            "$ErrorActionPreference = 'Stop'; "
            "$u = 'https://h/x'; "
            "$f = Join-Path $env:TEMP 'quorvane-agent-setup.exe'; "
            "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12; "
            "[Net.ServicePointManager]::ServerCertificateValidationCallback = "
            "{ param($sender, $cert, $chain, $errors) "
            "if ($chain -eq $null -or $chain.ChainElements.Count -lt 2) { return $false }; "
            "foreach ($st in $chain.ChainStatus) { if (@('UntrustedRoot', 'RevocationStatusUnknown', "
            "'OfflineRevocation') -notcontains $st.Status.ToString()) { return $false } }; "
            "$root = $chain.ChainElements[$chain.ChainElements.Count - 1].Certificate; "
            "$sha = [Security.Cryptography.SHA256]::Create(); "
            "$hex = [BitConverter]::ToString($sha.ComputeHash($root.RawData)).Replace('-', ''); "
            "return $hex -eq '" + pin + "' }; " +
                kDownloadAndRun);
  // A fingerprint that is no pin leaves the callback out.
  EXPECT_EQ(windowsScript("", "https://h/x", sha, "sha256:abcd").find("ServerCertificateValidationCallback"),
            std::string::npos);
}

TEST(InstallWindowsTest, RefusesBeforeConnecting) {
  base::FakeClock clock{base::Time{}};
  Job job("1", "windows", "u@h:5985", clock.Now(), nullptr, clock);
  Spec no_package{.Platform = "windows", .Host = "192.0.2.1", .User = "u", .Password = base::Secret(std::string("p"))};
  auto r = installWindows(base::Context::Background(), job, no_package);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no setup package");
  Spec no_password{.Platform = "windows", .Host = "192.0.2.1", .User = "u"};
  no_password.Package = [](std::string_view) -> Result<Package> { return Package{}; };
  r = installWindows(base::Context::Background(), job, no_password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a password is needed");
  EXPECT_TRUE(job.Snapshot().Log.empty()) << "nothing was logged: no connection was tried";
}

}  // namespace
}  // namespace quorvane::remoteinstall
