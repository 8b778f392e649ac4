#pragma once

// What the detector tests in the discovery test host share: tools run to
// completion, self-signed pairs made in the host root, the certificate a
// port serves and one comparable line per application.

#include <string>
#include <vector>

#include "base/error.h"
#include "discover/report.h"
#include "peers/host_root.h"

namespace quorvane::discover::hosttest {

// Runs a program; its output, or an error naming it with the output.
Result<std::string> RunTool(const std::vector<std::string>& args);

// A self-signed certificate for cn and its key at host paths; combined:
// both in the certificate file. Returns the thumbprint.
std::string MakeCert(peers::HostRoot& h, const std::string& cert, const std::string& key, const std::string& cn,
                     bool combined = false);

// The thumbprint of the certificate 127.0.0.1:port serves for sni (none:
// no name sent), after starttls when that names a protocol.
std::string Served(int port, const std::string& sni, const std::string& starttls = "");

// One line per application: what the tests compare.
std::string Line(const App& a);

}  // namespace quorvane::discover::hosttest
