#pragma once

// What the detector tests in the discovery test host share: tools run to
// completion, self-signed pairs made in the host root, the certificate a
// port serves and one comparable line per application.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "daemons.h"
#include "deploy/deployer.h"
#include "discover/report.h"
#include "peers/host_root.h"

namespace quorvane::discover::hosttest {

using hostdaemons::RunTool;

// hostdaemons::MakePair, a failure of the test when it fails. Returns the
// thumbprint.
std::string MakeCert(peers::HostRoot& h, const std::string& cert, const std::string& key, const std::string& cn,
                     bool combined = false);

using hostdaemons::Served;

// One line per application: what the tests compare.
std::string Line(const App& a);

// A suggestion as its target's settings, with host paths as the test sees
// them and reload, a command that reaches the daemon in the host, in place
// of the suggested one (no systemd runs there).
deploy::Options SuggestedOptions(const peers::HostRoot& h, const Suggestion& s, const std::string& reload);

// A pair made by MakeCert at cert and key, as a bundle for cn.
deploy::Bundle BundleOf(const peers::HostRoot& h, const std::string& cert, const std::string& key,
                        const std::string& cn);

}  // namespace quorvane::discover::hosttest
