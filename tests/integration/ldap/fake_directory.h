#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quorvane::auth::testing {

// A TCP listener on 127.0.0.1 that plays a broken directory. Each accepted
// connection gets one call of serve(fd) on the listener's thread; the
// socket closes when serve returns.
class FakeDirectory {
 public:
  explicit FakeDirectory(std::function<void(int fd)> serve);
  ~FakeDirectory();
  std::string URL() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener that never accepts: connections complete in the kernel's
// backlog and then hear nothing.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads one LDAP request from fd: its message id and operation tag; false
// when the peer closed or sent something else.
bool ReadRequest(int fd, int& msgid, unsigned long& op);
// Writes a whole buffer.
void WriteAll(int fd, const std::string& bytes);
// Encoded LDAP responses.
std::string BindResponse(int msgid, int code);
std::string SearchEntry(int msgid, const std::string& dn, const std::string& attr,
                        const std::vector<std::string>& values);
std::string SearchDone(int msgid, int code);

}  // namespace quorvane::auth::testing
