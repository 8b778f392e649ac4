// The found-certificates fixture, shared by the found benchmark and the
// browser pages' seeder: 10,000 managed certificates with their material,
// 1,000 agents each with a stored report of 100 KB (40 applications with
// certificates, the rest services without one), 2,000 deployment tasks and
// 500 scan findings; a few of each in the small run.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/must_testing.h"
#include "discover/report.h"
#include "ossl/ossl.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/repos.h"
#include "store/scan_repo.h"
#include "../small.h"

namespace quorvane::bench::found {

using quorvane::base::testing::Must;

inline const int kCertificates = Size(10'000, 200);
inline const int kAgents = Size(1'000, 10);
constexpr std::size_t kReportBytes = 100 * 1024;
constexpr int kCertApps = 40;

// A certificate's DER stand-in: the view only hashes it.
inline std::string DER(int i, int generation) {
  std::string der = fmt::format("certificate {} generation {} ", i, generation);
  der.resize(1200, static_cast<char>('a' + i % 26));
  return der;
}

inline std::string Thumb(const std::string& der) { return ossl::Hex(ossl::SHA1(der), ossl::HexCase::Upper); }

inline std::string ManagedName(int i) { return fmt::format("svc{:05d}.example.com", i); }

inline discover::App CertApp(int agent, int i, const base::Time& seen) {
  discover::App a{.Kind = i % 3 == 0 ? "apache" : "nginx",
                  .Name = fmt::format("site{:02d}", i),
                  .Source = "/etc/nginx/sites-enabled/site.conf",
                  .Listen = {"0.0.0.0:443", "[::]:443"},
                  .TLS = true,
                  .CertFile = fmt::format("/etc/ssl/site{:02d}.pem", i),
                  .Suggest = discover::Suggestion{.Type = "nginx",
                                                  .Config = {{"cert_path", "/etc/ssl/{name}.pem"},
                                                             {"key_path", "/etc/ssl/{name}.key"},
                                                             {"reload_command", "systemctl reload nginx"}}}};
  const int managed = (agent * kCertApps + i) % kCertificates;
  discover::Cert c{.Issuer = "Example Issuing CA", .NotAfter = seen + std::chrono::hours(24 * (10 + i))};
  switch (i % 4) {
    case 0:  // a managed certificate's current one
      c.DNSNames = {ManagedName(managed)};
      c.Thumbprint = Thumb(DER(managed, 0));
      break;
    case 1:  // an older certificate of a managed name: covered
      c.DNSNames = {ManagedName(managed), "www." + ManagedName(managed)};
      c.Thumbprint = Thumb(DER(managed, -1));
      break;
    case 2:  // names nothing covers, shared by ten agents
      c.DNSNames = {fmt::format("app{}-{}.example.org", agent / 10, i)};
      c.Thumbprint = Thumb(fmt::format("missing {} {}", agent / 10, i));
      break;
    default:  // internal
      c.DNSNames = {fmt::format("box{}-{}.lan", agent, i)};
      c.Thumbprint = Thumb(fmt::format("internal {} {}", agent, i));
      c.SelfSigned = true;
      break;
  }
  c.Subject = "CN=" + c.DNSNames.front();
  a.Hosts = c.DNSNames;
  a.Cert = std::move(c);
  return a;
}

inline std::string Report(int agent, const base::Time& seen) {
  discover::Report r{.ScannedAt = seen, .Platform = "linux-amd64"};
  for (int i = 0; i < kCertApps; i++) r.Apps.push_back(CertApp(agent, i, seen));
  std::string json = discover::EncodeReport(r);
  for (int i = 0; json.size() < kReportBytes; i++) {
    discover::App svc{.Kind = i % 2 == 0 ? "docker" : "postgres",
                      .Name = fmt::format("service-{:03d}", i),
                      .Source = fmt::format("/etc/systemd/system/service-{:03d}.service", i),
                      .Hosts = {fmt::format("service-{:03d}.internal", i)},
                      .Listen = {fmt::format("127.0.0.1:{}", 5000 + i), fmt::format("[::1]:{}", 5000 + i)}};
    for (int k = 0; k < 8; k++) r.Apps.push_back(svc), r.Apps.back().Name += fmt::format("-{}", k);
    json = discover::EncodeReport(r);
  }
  return json;
}

struct Fixture {
  std::vector<store::Certificate> Managed;
  std::vector<store::Agent> Fleet;
};

// Fills repos; the reports are scanned at seen.
inline Fixture Fill(store::Repos& repos, const base::Context& ctx, const base::Time& seen) {
  store::CertificateRepo& certs = repos.certs;
  store::AgentRepo& agents = repos.agents;
  store::DeploymentTaskRepo& tasks = repos.tasks;
  store::ScanRepo& scans = repos.scans;
  Fixture out;
  std::vector<store::Certificate>& managed = out.Managed;
  std::vector<store::Agent>& fleet = out.Fleet;
  for (int i = 0; i < kCertificates; i++) {
    store::Certificate c{.CommonName = ManagedName(i), .SANs = {"www." + ManagedName(i)}, .Status = "active"};
    Must(certs.Create(ctx, c), "insert certificate");
    Must(certs.StoreMaterial(ctx, c.ID,
                             store::Material{.CertificatePEM = ossl::EncodePEM("CERTIFICATE", DER(i, 0)),
                                             .ChainPEM = ossl::EncodePEM("CERTIFICATE", DER(-1, 0)),
                                             .PrivateKeyEnc = std::string(120, 'k')}),
         "store material");
    managed.push_back(std::move(c));
  }
  for (int k = 0; k < kAgents; k++) {
    store::Agent a{.Name = fmt::format("host{:04d}", k), .Hostname = fmt::format("host{:04d}", k),
                   .Capabilities = {"nginx", "apache"}};
    Must(agents.Create(ctx, a), "insert agent");
    Must(agents.SetInventory(ctx, a.ID, Report(k, seen)), "store report");
    // Two of its covered places already served.
    for (int i : {1, 5}) {
      const int m = (k * kCertApps + i) % kCertificates;
      store::DeploymentTask t{.CertificateID = managed[m].ID, .Type = "nginx",
                              .Config = fmt::format(R"({{"cert_path":"/etc/ssl/{}.pem","key_path":"/etc/ssl/{}.key"}})",
                                                    ManagedName(m), ManagedName(m)),
                              .AgentID = a.ID};
      Must(tasks.Create(ctx, t), "insert task");
    }
    fleet.push_back(std::move(a));
  }
  std::vector<store::ScanFinding> findings;
  for (int i = 0; i < 500; i++) {
    findings.push_back(store::ScanFinding{.Host = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1), .Port = 443,
                                          .Thumbprint = Thumb(DER(i * 13, 0)), .Subject = ManagedName(i * 13),
                                          .DNSNames = {ManagedName(i * 13)}, .NotAfter = seen, .Banner = "nginx",
                                          .SeenAt = seen});
  }
  Must(scans.Replace(ctx, findings), "store findings");

  return out;
}

}  // namespace quorvane::bench::found
