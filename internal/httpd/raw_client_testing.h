#pragma once

// A plain TCP client for tests of a listener on loopback: it writes raw
// bytes, so tests can send what no well-behaved client would, and reads
// what comes back with a deadline. POSIX sockets only.

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane::httpd {

class RawClient {
 public:
  // from: the loopback address the connection comes from (127.0.0.1 when null).
  explicit RawClient(int port, const char* from = nullptr);
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  int FD() const { return fd_; }

  bool Send(std::string_view data);
  // Reads until marker has arrived (returns true), the peer closes or the timeout passes.
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Reads one response with a Content-Length body; returns it and keeps the rest.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Whether the peer closes the connection within timeout (reading all it sends).
  bool ClosedWithin(std::chrono::milliseconds timeout);

  const std::string& Received() const { return in_; }
  // Closes with a reset instead of a FIN.
  void Reset();
  void Close();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

}  // namespace quorvane::httpd
