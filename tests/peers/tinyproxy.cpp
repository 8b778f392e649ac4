#include "peers/tinyproxy.h"

#include <chrono>
#include <thread>

namespace quorvane::peers {
namespace {

bool ConfigWord(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Tinyproxy>> Tinyproxy::Start(std::optional<std::string> user, std::optional<std::string> password) {
  if (user.has_value() != password.has_value()) return Error("tinyproxy: give both user and password, or neither");
  if (user && (!ConfigWord(*user) || !ConfigWord(*password))) {
    return Error("tinyproxy: user and password may only use [A-Za-z0-9._-]");
  }
  // The free port may be bound by another process before tinyproxy binds it;
  // tinyproxy then ends, and the next attempt takes another port.
  for (int attempt = 1;; attempt++) {
    std::unique_ptr<Tinyproxy> t(new Tinyproxy());
    auto ready = t->launch(user, password);
    if (ready) return t;
    if (t->Alive() || attempt == 3) return std::move(ready).error();
  }
}

Result<void> Tinyproxy::launch(const std::optional<std::string>& user, const std::optional<std::string>& password) {
  port_ = FreePort();
  const auto dir = Dir().string();
  // No LogFile line: with -d the log goes to standard error, which is the
  // peer's log. No ConnectPort line: CONNECT is allowed to every port.
  std::string conf = "Port " + std::to_string(port_) + "\n"
                     "Listen 127.0.0.1\n"
                     "Timeout 60\n"
                     "LogLevel Info\n"
                     "PidFile \"" + dir + "/tinyproxy.pid\"\n"
                     "MaxClients 20\n"
                     "Allow 127.0.0.1\n"
                     "DisableViaHeader Yes\n"
                     "StatHost \"tinyproxy.stats\"\n";
  if (user) {
    user_ = *user;
    password_ = *password;
    conf += "BasicAuth " + *user + " " + *password + "\n";
  }
  QV_ASSIGN_OR_RETURN(auto conf_path, WriteFile("tinyproxy.conf", conf));
  QV_RETURN_IF_ERROR(Launch({"tinyproxy", "-d", "-c", conf_path.string()}));
  QV_RETURN_IF_ERROR(WaitReady(port_));
  // The readiness probe's connection is logged after the probe returns; wait
  // for that line, so tests that compare the log before and after a step do
  // not count it as theirs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Log().find("closed socket before read") == std::string::npos) {
    if (!Alive()) return Error("tinyproxy ended after its port answered; log:\n" + Log());
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("tinyproxy: the readiness probe was never logged; log:\n" + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Ok();
}

std::string Tinyproxy::URLWithCredentials() const {
  if (user_.empty()) return URL();
  return "http://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace quorvane::peers
