#pragma once

// What a client that keeps its TLS sessions sees of a listener.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::httpd {

struct ResumptionProbe {
  int Port = 0;            // on 127.0.0.1, with "localhost" as the server name
  int Version = 0;         // TLS1_2_VERSION or TLS1_3_VERSION, the only one offered
  std::filesystem::path ClientCert, ClientKey;  // presented when set
  std::string Path = "/health";
};

struct ResumptionSeen {
  // Resumable sessions the server gave the first connection: its TLS 1.3
  // tickets, or the TLS 1.2 session (with a ticket or a session ID).
  int Sessions = 0;
  // The second connection offered the last of them and resumed it.
  bool Resumed = false;
  // The status lines the two connections were answered with.
  std::string FirstStatus, SecondStatus;
};

// Two connections one after the other, each sending GET Path and reading
// the whole answer (TLS 1.3 tickets arrive after the handshake); the second
// offers the first one's session when it got one. The server's certificate
// is not checked. Fails when a connection or handshake fails.
Result<ResumptionSeen> ProbeResumption(const ResumptionProbe& probe);

}  // namespace quorvane::httpd
