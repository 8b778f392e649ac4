#include "peers/bind9.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

namespace quorvane::peers {
namespace {

// Where AppArmor enforces Debian's profile for /usr/sbin/named, named may
// not read files outside /etc/bind; a copy of the binary in the peer's
// folder is not covered by the profile.
Result<std::string> NamedBinary(const std::filesystem::path& dir) {
  auto profiles = base::ReadFile("/sys/kernel/security/apparmor/profiles");
  if (!profiles || profiles->find("named (enforce)") == std::string::npos) return std::string("/usr/sbin/named");
  auto copy = dir / "named";
  std::error_code ec;
  std::filesystem::copy_file("/usr/sbin/named", copy, ec);
  if (ec) return Error("copy named: " + ec.message());
  return copy.string();
}

std::string SecretOf(const std::string& key_file_text) {
  auto start = key_file_text.find("secret \"");
  if (start == std::string::npos) return "";
  start += 8;
  auto end = key_file_text.find('"', start);
  return end == std::string::npos ? "" : key_file_text.substr(start, end - start);
}

}  // namespace

Result<std::unique_ptr<Bind9>> Bind9::Start(const Bind9Options& options) {
  std::unique_ptr<Bind9> b(new Bind9());
  b->port_ = options.Port > 0 ? options.Port : FreePort();
  b->zone_ = options.Zone;
  const auto dir = b->Dir().string();
  const auto& zone = b->zone_;

  QV_ASSIGN_OR_RETURN(auto key, RunTool({"tsig-keygen", "-a", b->TSIGAlgorithm(), b->TSIGName()}));
  b->tsig_secret_ = SecretOf(key);
  if (b->tsig_secret_.empty()) return Error("tsig-keygen printed no secret: " + key);
  QV_RETURN_IF_ERROR(b->WriteFile("tsig.key", key));

  // Every zone file starts with the same SOA and NS records, naming the main zone's server.
  const std::string negative = std::to_string(options.NegativeTTL);
  auto zone_file = [&zone, &negative](std::string_view records) {
    std::string text = "$TTL 60\n"
                       "@ " + negative + " IN SOA  ns1." + zone + ". hostmaster." + zone + ". ( 1 60 60 3600 " +
                       negative + " )\n"
                       "@       IN NS   ns1." + zone + ".\n" + std::string(records);
    if (!text.ends_with("\n")) text += "\n";
    return text;
  };
  QV_RETURN_IF_ERROR(b->WriteFile(zone + ".zone", zone_file("ns1     IN A    127.0.0.1\n"
                                                            "@       IN A    127.0.0.1\n"
                                                            "www     IN A    127.0.0.1\n" + options.ExtraRecords)));

  const auto port = std::to_string(b->port_);
  std::string conf = "options {\n"
                     "    directory \"" + dir + "\";\n"
                     "    pid-file \"" + dir + "/named.pid\";\n"
                     "    session-keyfile \"" + dir + "/session.key\";\n"
                     "    managed-keys-directory \"" + dir + "\";\n"
                     "    listen-on port " + port + " { 127.0.0.1; };\n"
                     "    listen-on-v6 { none; };\n"
                     "    recursion no;\n"
                     "    dnssec-validation no;\n"
                     "    notify no;\n"
                     "    allow-transfer { none; };\n"
                     "};\n"
                     "controls { };\n"  // no rndc channel on 127.0.0.1:953
                     "include \"" + dir + "/tsig.key\";\n"
                     "zone \"" + zone + "\" {\n"
                     "    type primary;\n"
                     "    file \"" + dir + "/" + zone + ".zone\";\n"
                     "    update-policy { grant " + b->TSIGName() + " zonesub ANY; };\n"
                     "};\n";
  for (const auto& [name, more] : options.MoreZones) {
    QV_RETURN_IF_ERROR(b->WriteFile(name + ".zone", zone_file(more)));
    conf += "zone \"" + name + "\" {\n"
            "    type primary;\n"
            "    file \"" + dir + "/" + name + ".zone\";\n"
            "};\n";
  }
  QV_ASSIGN_OR_RETURN(auto conf_path, b->WriteFile("named.conf", conf));
  QV_RETURN_IF_ERROR(RunTool({"named-checkconf", "-z", conf_path.string()}));
  QV_ASSIGN_OR_RETURN(auto named, NamedBinary(b->Dir()));
  // -g: foreground with the log on standard error; -4: IPv4 only; no -u, so
  // it keeps running as the test's user and can read its own folder.
  QV_RETURN_IF_ERROR(b->Launch({named, "-g", "-4", "-n", "2", "-c", conf_path.string()}));
  QV_RETURN_IF_ERROR(b->WaitReady(b->port_));

  // Listening comes before the zone is loaded; wait for the SOA itself.
  for (int attempt = 0; attempt < 100; attempt++) {
    auto soa = RunTool({"dig", "@127.0.0.1", "-p", port, "+time=1", "+tries=1", "+short", zone, "SOA"});
    if (soa && !base::TrimSpace(*soa).empty()) return b;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("bind9 does not answer for " + zone + "; log:\n" + b->Log());
}

Result<std::unique_ptr<Bind9Resolver>> Bind9Resolver::Start() {
  std::unique_ptr<Bind9Resolver> b(new Bind9Resolver());
  b->port_ = FreePort();
  const auto dir = b->Dir().string();
  QV_RETURN_IF_ERROR(b->WriteFile("root.zone",
                                  "$TTL 60\n"
                                  ".                     IN SOA ns. hostmaster.invalid. ( 1 60 60 3600 5 )\n"
                                  ".                     IN NS  ns.\n"
                                  "ns.                   IN A   127.0.0.1\n"
                                  "example.com.          IN A   127.0.0.1\n"
                                  "resolver.probe.test.  IN A   127.0.0.1\n"));
  const auto port = std::to_string(b->port_);
  std::string conf = "options {\n"
                     "    directory \"" + dir + "\";\n"
                     "    pid-file \"" + dir + "/named.pid\";\n"
                     "    session-keyfile \"" + dir + "/session.key\";\n"
                     "    managed-keys-directory \"" + dir + "\";\n"
                     "    listen-on port " + port + " { 127.0.0.1; };\n"
                     "    listen-on-v6 { none; };\n"
                     "    recursion yes;\n"
                     "    allow-query { 127.0.0.0/8; };\n"
                     "    allow-recursion { 127.0.0.0/8; };\n"
                     "    dnssec-validation no;\n"
                     "    notify no;\n"
                     "};\n"
                     "controls { };\n"
                     "zone \".\" { type primary; file \"" + dir + "/root.zone\"; };\n";
  QV_ASSIGN_OR_RETURN(auto conf_path, b->WriteFile("resolver.conf", conf));
  QV_RETURN_IF_ERROR(RunTool({"named-checkconf", "-z", conf_path.string()}));
  QV_ASSIGN_OR_RETURN(auto named, NamedBinary(b->Dir()));
  QV_RETURN_IF_ERROR(b->Launch({named, "-g", "-4", "-n", "1", "-c", conf_path.string()}));
  QV_RETURN_IF_ERROR(b->WaitReady(b->port_));
  for (int attempt = 0; attempt < 100; attempt++) {
    auto a = RunTool({"dig", "@127.0.0.1", "-p", port, "+time=1", "+tries=1", "+short", "resolver.probe.test", "A"});
    if (a && base::TrimSpace(*a) == "127.0.0.1") return b;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("the bind9 resolver does not answer; log:\n" + b->Log());
}

Result<std::unique_ptr<Bind9Cache>> Bind9Cache::Start(const std::string& upstream_ip, int upstream_port) {
  std::unique_ptr<Bind9Cache> b(new Bind9Cache());
  b->port_ = FreePort();
  const auto dir = b->Dir().string();
  const auto port = std::to_string(b->port_);
  std::string conf = "options {\n"
                     "    directory \"" + dir + "\";\n"
                     "    pid-file \"" + dir + "/named.pid\";\n"
                     "    session-keyfile \"" + dir + "/session.key\";\n"
                     "    managed-keys-directory \"" + dir + "\";\n"
                     "    listen-on port " + port + " { 127.0.0.1; };\n"
                     "    listen-on-v6 { none; };\n"
                     "    recursion yes;\n"
                     "    allow-query { 127.0.0.0/8; };\n"
                     "    allow-recursion { 127.0.0.0/8; };\n"
                     "    forward only;\n"
                     "    forwarders { " + upstream_ip + " port " + std::to_string(upstream_port) + "; };\n"
                     "    dnssec-validation no;\n"
                     "    notify no;\n"
                     "};\n"
                     "controls { };\n";
  QV_ASSIGN_OR_RETURN(auto conf_path, b->WriteFile("cache.conf", conf));
  QV_RETURN_IF_ERROR(RunTool({"named-checkconf", conf_path.string()}));
  QV_ASSIGN_OR_RETURN(auto named, NamedBinary(b->Dir()));
  QV_RETURN_IF_ERROR(b->Launch({named, "-g", "-4", "-n", "1", "-c", conf_path.string()}));
  QV_RETURN_IF_ERROR(b->WaitReady(b->port_));
  return b;
}

}  // namespace quorvane::peers
