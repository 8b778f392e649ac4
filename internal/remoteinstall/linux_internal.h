#pragma once

// Installation over SSH; included by this package's sources and tests only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remoteinstall/remoteinstall.h"
#include "sshrun/sshrun.h"

namespace quorvane::remoteinstall {

// Installs the agent on a Linux host for job; nothing on success, else the
// error that ends the job. ctx has no limit of its own: the installation sets
// its limits, and the host-key wait may take up to ten minutes before them.
Result<void> installLinux(const base::Context& ctx, Job& job, const Spec& spec);

// The private key first (unencrypted, PEM or OpenSSH form), then the password.
// "private key: " and the reader's error for a key that does not read; "a
// password or a private key is needed" with neither.
Result<std::vector<sshrun::AuthMethod>> sshAuth(const Spec& spec);

// The processor part of a platform ("386", "amd64", "arm", "arm64") for the
// output of "uname -m", or nullopt when it is not supported.
std::optional<std::string> archFromUname(std::string_view text);

// Whether a folder that mktemp printed is one this installation made and
// can be written into command lines without quoting.
bool safeSetupFolder(std::string_view folder);

}  // namespace quorvane::remoteinstall
