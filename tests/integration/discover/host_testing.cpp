// Shared helpers of the detector tests in the discovery test host.

#include "host_testing.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/secret.h"
#include "base/strings.h"

namespace quorvane::discover::hosttest {
std::string MakeCert(peers::HostRoot& h, const std::string& cert, const std::string& key, const std::string& cn,
                     bool combined) {
  auto made = hostdaemons::MakePair(h, cert, key, cn, combined);
  EXPECT_TRUE(made) << made.error().Message();
  return made ? *made : "";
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

deploy::Options SuggestedOptions(const peers::HostRoot& h, const Suggestion& s, const std::string& reload) {
  deploy::Options options = deploy::Options::object();
  for (const auto& [k, v] : s.Config) {
    options[k] = k == "reload_command" ? reload : (k.ends_with("_path") || k == "password_from") ? h.Real(v) : v;
  }
  return options;
}

deploy::Bundle BundleOf(const peers::HostRoot& h, const std::string& cert, const std::string& key,
                        const std::string& cn) {
  return {.Domain = cn, .CertificatePEM = base::ReadFile(h.Real(cert)).value_or(""),
          .PrivateKeyPEM = base::Secret(base::ReadFile(h.Real(key)).value_or(""))};
}

}  // namespace quorvane::discover::hosttest
