#pragma once

// Installation over WinRM; included by this package's sources and tests only.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remoteinstall/remoteinstall.h"
#include "remoteinstall/wsman.h"

namespace quorvane::remoteinstall {

// Installs the agent on a Windows host for job; nothing on success, else the
// error that ends the job. The runner limits ctx to 600 s.
Result<void> installWindows(const base::Context& ctx, Job& job, const Spec& spec);

// NTLM inside TLS with HTTPS, NTLM with message encryption without.
Result<wsman::Transport> winrmTransport(bool https);

// The 64 upper-case hexadecimal digits of a CA fingerprint in any of its
// usual forms, or the empty text.
std::string pinHex(std::string_view fingerprint);

// The one-line PowerShell script that downloads, checks, runs and deletes the
// setup program. data is not used: the target downloads the program.
std::string windowsScript(std::string_view data, std::string_view url, std::string_view sha256,
                          std::string_view ca_fingerprint);

// "386", "amd64" or "arm64" for PROCESSOR_ARCHITECTURE; nullopt otherwise.
std::optional<std::string> archFromWindows(std::string_view text);

}  // namespace quorvane::remoteinstall
