#pragma once

// The set-up of a real self-update: the feed-test server in three versions,
// nginx publishing them on https://localhost:8443/update/quorvane with
// bundles of the signer made when the server was built, and an installation
// of the oldest one run as "service run" under the test supervisor, whose
// systemctl restart the server's "service restart" reaches.
//
// Everything runs inside a network and mount namespace of the caller's own
// (RunInNamespace), where the system's CA bundle holds only the test CA, a
// unit folder of the test's stands over /etc/systemd/system, and the root
// folder carries no container marker, so the server updates itself as it
// would on a host.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "peers/nginx.h"
#include "supervisor.h"

namespace quorvane::selfupdate::e2e {

namespace fs = std::filesystem;

// Why a namespace run is not possible here, empty when it is.
std::string CannotRun();

// Runs this program again inside the namespace with args, the folder dir
// given to it (NamespaceDir), and returns what it printed. dir must already
// hold the test CA (MakeTrust).
Result<std::string> RunInNamespace(const fs::path& dir, const std::vector<std::string>& args);

// Inside the namespace: the folder given to RunInNamespace.
std::optional<fs::path> NamespaceDir();

// Outside: a test PKI in dir/pki, its CA as dir/ca-bundle.crt and the
// feed's certificate for localhost as dir/server.crt and dir/server.key.
Result<void> MakeTrust(const fs::path& dir);

// The stripped feed-test server as the running build's version and as the
// next two build numbers (version texts of equal length).
struct Programs {
  fs::path Dir;
  std::string V1, V2, V3;

  static Result<Programs> Make(const fs::path& dir);
  fs::path File(std::string_view version) const { return Dir / version; }
};

// nginx on 127.0.0.1:8443 beside its own ports, serving the feed.
class Feed {
 public:
  static Result<std::unique_ptr<Feed>> Start(const fs::path& dir);
  // Publishes version (a file of programs) as the channel's latest release;
  // a next_major that is not empty announces that version as released.
  Result<void> Publish(const Programs& programs, std::string_view version, std::string_view next_major = "");
  std::string BaseURL() const { return "https://localhost:8443/update/quorvane"; }
  // The address of a published program file.
  std::string ProgramURL(std::string_view version) const { return BaseURL() + "/bin/" + std::string(version); }

 private:
  std::unique_ptr<peers::Nginx> nginx_;
  fs::path signer_dir_;
};

// The answer to "GET path" on 127.0.0.1:port: status and body, status 0
// without an answer.
struct Answer {
  int Status = 0;
  std::string Body;
};
Answer Get(int port, std::string_view path);

// version installed at dir/quorvane-server with mode "auto" and no window,
// its state file saying it runs since 25 h, run by the supervisor.
class Service {
 public:
  struct Hooks {
    std::function<void(int n)> BeforeRun;
    std::function<void(int n, int status)> AfterRun;
  };
  static Result<std::unique_ptr<Service>> Start(const fs::path& dir, const Programs& programs,
                                                std::string_view version, Hooks hooks = {});
  ~Service();

  const fs::path& Program() const { return program_; }
  int Port() const { return port_; }
  testsupport::Supervisor& Unit() { return *unit_; }
  // What the runs logged (the service mode logs into the data folder),
  // then what they wrote on their standard streams.
  std::string Log() const;
  // What the systemctl stand-in was asked.
  std::string SystemctlLog() const;
  // The state file beside the program (null when there is none).
  nlohmann::json State() const;
  // The version the file at p answers with.
  static std::string VersionOf(const fs::path& p);
  // The version /api/info answers with, empty without an answer.
  std::string Serving() const;
  // The audit entries of action "self_update", one "actor|target|detail" line each.
  std::string UpdateAudit() const;

 private:
  Service() = default;
  fs::path dir_, program_;
  int port_ = 0;
  std::unique_ptr<testsupport::Supervisor> unit_;
  std::atomic<bool> watching_{true};
  std::thread watcher_;
};

// Occurrences of what in text.
std::size_t Count(std::string_view text, std::string_view what);

// A listener on 127.0.0.1:port, so that a start there fails.
class HeldPort {
 public:
  explicit HeldPort(int port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quorvane::selfupdate::e2e
