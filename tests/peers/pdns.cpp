#include "peers/pdns.h"

#include <chrono>
#include <thread>

#include "base/random.h"
#include "base/strings.h"

namespace quorvane::peers {
namespace {

constexpr const char* kSchema = "/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql";

std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<PDNS>> PDNS::Start(const PDNSOptions& options) {
  std::unique_ptr<PDNS> p(new PDNS());
  p->port_ = FreePort();
  p->api_port_ = FreePort();
  QV_ASSIGN_OR_RETURN(std::string key, base::RandomBytes(16));
  p->api_key_ = HexOf(key);
  const std::string dir = p->Dir().string();

  // security-poll-suffix= (empty) keeps the start-up version check from
  // asking the machine's resolver; socket-dir keeps the control socket here.
  std::string conf = "launch=gsqlite3\n"
                     "gsqlite3-database=" + dir + "/pdns.sqlite3\n"
                     "local-address=127.0.0.1\n"
                     "local-port=" + std::to_string(p->port_) + "\n"
                     "socket-dir=" + dir + "\n"
                     "guardian=no\n"
                     "daemon=no\n"
                     "disable-syslog=yes\n"
                     "loglevel=4\n"
                     "security-poll-suffix=\n"
                     "disable-axfr=yes\n"
                     "cache-ttl=0\n"
                     "negquery-cache-ttl=0\n"
                     "query-cache-ttl=0\n"
                     "zone-cache-refresh-interval=0\n"
                     "write-pid=no\n"
                     "default-soa-content=ns1.@ hostmaster.@ 1 60 60 3600 60\n"
                     "api=yes\n"
                     "api-key=" + p->api_key_ + "\n"
                     "webserver=yes\n"
                     "webserver-address=127.0.0.1\n"
                     "webserver-port=" + std::to_string(p->api_port_) + "\n"
                     "webserver-allow-from=127.0.0.1\n";
  QV_RETURN_IF_ERROR(p->WriteFile("pdns.conf", conf));
  QV_RETURN_IF_ERROR(RunTool({"sqlite3", dir + "/pdns.sqlite3", std::string(".read ") + kSchema}));
  const std::string config_dir = "--config-dir=" + dir;
  for (const auto& zone : options.Zones) {
    QV_RETURN_IF_ERROR(RunTool({"pdnsutil", config_dir, "create-zone", zone.Name, "ns1." + zone.Name}));
    for (const char* host : {"ns1", "@", "www"}) {
      QV_RETURN_IF_ERROR(RunTool({"pdnsutil", config_dir, "add-record", zone.Name, host, "A", "60", "127.0.0.1"}));
    }
    for (const auto& rec : zone.Records) {
      std::vector<std::string> args = {"pdnsutil", config_dir, "add-record", zone.Name};
      args.insert(args.end(), rec.begin(), rec.end());
      QV_RETURN_IF_ERROR(RunTool(args));
    }
  }
  QV_RETURN_IF_ERROR(p->Launch({"pdns_server", config_dir}));
  QV_RETURN_IF_ERROR(p->WaitReady(p->api_port_));
  QV_RETURN_IF_ERROR(p->WaitReady(p->port_));

  // Listening comes before the backend answers; wait for the first zone's SOA.
  std::string first = options.Zones.empty() ? std::string("example.test") : options.Zones.front().Name;
  for (int attempt = 0; attempt < 100; attempt++) {
    auto soa = RunTool({"dig", "@127.0.0.1", "-p", std::to_string(p->port_), "+time=1", "+tries=1", "+short", first,
                        "SOA"});
    if (soa && !base::TrimSpace(*soa).empty()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("pdns does not answer for " + first + "; log:\n" + p->Log());
}

}  // namespace quorvane::peers
