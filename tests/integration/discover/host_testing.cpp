// Shared helpers of the detector tests in the discovery test host.

#include "host_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

namespace quorvane::discover::hosttest {
namespace {

std::string Fingerprint(std::string out) {
  out = std::string(base::TrimSpace(out.substr(out.find('=') + 1)));
  std::erase(out, ':');
  return out;
}

}  // namespace

Result<std::string> RunTool(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = args;
  auto res = base::RunCommand(base::Context::Background(), cmd);
  if (!res) return res.error();
  if (res->ExitCode != 0) return Error(args[0] + " " + args[1] + ": " + res->Output);
  return res->Output;
}

std::string MakeCert(peers::HostRoot& h, const std::string& cert, const std::string& key, const std::string& cn,
                     bool combined) {
  std::filesystem::create_directories(std::filesystem::path(h.Real(cert)).parent_path());
  std::filesystem::create_directories(std::filesystem::path(h.Real(key)).parent_path());
  auto made = RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", h.Real(key), "-out", h.Real(cert), "-subj", "/CN=" + cn, "-days", "3"});
  EXPECT_TRUE(made) << made.error().Message();
  if (combined) {
    std::string both = base::ReadFile(h.Real(cert)).value() + base::ReadFile(h.Real(key)).value();
    EXPECT_TRUE(h.WriteFile(cert, both));
    std::filesystem::remove(h.Real(key));
  }
  ::chmod(h.Real(cert).c_str(), 0644);
  if (!combined) ::chmod(h.Real(key).c_str(), 0644);  // the daemons read it after dropping root
  auto fp = RunTool({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", h.Real(cert)});
  EXPECT_TRUE(fp) << fp.error().Message();
  return fp ? Fingerprint(*fp) : "";
}

std::string Served(int port, const std::string& sni, const std::string& starttls) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port);
  cmd += sni.empty() ? " -noservername" : " -servername " + sni;
  if (!starttls.empty()) cmd += " -starttls " + starttls;
  auto fp = RunTool({"sh", "-c", cmd + " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha1"});
  return fp ? Fingerprint(*fp) : "none: " + fp.error().Message();
}

std::string Line(const App& a) {
  std::string s = a.Kind + "|" + a.Name + "|" + a.Source + "|" + base::Join(a.Hosts, ",") + "|" +
                  base::Join(a.Listen, ",") + "|" + (a.TLS ? "tls" : "plain") + "|" + a.CertFile + "|" + a.KeyFile +
                  "|" + a.Managed + "|" + a.ManagedBy + "|";
  if (a.Suggest) {
    s += a.Suggest->Type;
    for (const auto& [k, v] : a.Suggest->Config) s += " " + k + "=" + v;
  }
  if (a.Untrusted) s += "|untrusted: " + a.UntrustedReason;
  return s;
}

}  // namespace quorvane::discover::hosttest
