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
  std::unique_ptr<Tinyproxy> t(new Tinyproxy());
  t->port_ = FreePort();
  const auto dir = t->Dir().string();
  // No LogFile line: with -d the log goes to standard error, which is the
  // peer's log. No ConnectPort line: CONNECT is allowed to every port.
  std::string conf = "Port " + std::to_string(t->port_) + "\n"
                     "Listen 127.0.0.1\n"
                     "Timeout 60\n"
                     "LogLevel Info\n"
                     "PidFile \"" + dir + "/tinyproxy.pid\"\n"
                     "MaxClients 20\n"
                     "Allow 127.0.0.1\n"
                     "DisableViaHeader Yes\n"
                     "StatHost \"tinyproxy.stats\"\n";
  if (user) {
    t->user_ = *user;
    t->password_ = *password;
    conf += "BasicAuth " + *user + " " + *password + "\n";
  }
  QV_ASSIGN_OR_RETURN(auto conf_path, t->WriteFile("tinyproxy.conf", conf));
  QV_RETURN_IF_ERROR(t->Launch({"tinyproxy", "-d", "-c", conf_path.string()}));
  QV_RETURN_IF_ERROR(t->WaitReady(t->port_));
  // The readiness probe's connection is logged after the probe returns; wait
  // for that line, so tests that compare the log before and after a step do
  // not count it as theirs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t->Log().find("closed socket before read") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return Error("tinyproxy: the readiness probe was never logged");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return t;
}

std::string Tinyproxy::URLWithCredentials() const {
  if (user_.empty()) return URL();
  return "http://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace quorvane::peers
