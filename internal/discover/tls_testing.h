#pragma once

// A TLS server of the tests' own on many ports of 127.0.0.1 at once, taken
// from the suite's shared allocator (below the highest port the TLS-port scan
// probes): it presents a certificate, holds connections without a word while
// counting how many are open at once, or trickles one byte at a time.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quorvane::discover::testing {

enum class Serve {
  Cert,     // completes TLS handshakes with the given certificate and key
  Hold,     // accepts and says nothing until enough are open or a second passed
  Trickle,  // sends one byte every 100 ms
};

class TestTLSServer {
 public:
  // n listening ports; cert and key are PEM files (Cert only). hold: the
  // number of open connections at which Hold lets them all go.
  static Result<std::unique_ptr<TestTLSServer>> Start(int n, Serve mode, std::string cert = {}, std::string key = {},
                                                      int hold = 16);
  ~TestTLSServer();
  TestTLSServer(const TestTLSServer&) = delete;
  TestTLSServer& operator=(const TestTLSServer&) = delete;

  const std::vector<int>& Ports() const { return ports_; }
  // The most connections that were open at once, and all accepted so far.
  int MaxOpen() const;
  int Accepted() const;

 private:
  TestTLSServer() = default;
  void Loop();
  void Handle(int fd);

  Serve mode_ = Serve::Cert;
  int hold_ = 16;
  void* tls_ = nullptr;  // SSL_CTX
  std::vector<int> fds_;
  std::vector<int> ports_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int open_ = 0, max_open_ = 0, accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread loop_;
};

}  // namespace quorvane::discover::testing
