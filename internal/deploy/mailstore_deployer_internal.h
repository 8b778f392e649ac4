#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deploy/mailstore_deployer.h"
#include "deploy/win_targets_internal.h"

namespace quorvane::deploy {

// The upper-case digits of the first "Certifcate Thumbprint" (or
// "Certificate Thumbprint") member of content; nullopt without one. An
// empty value is an empty thumbprint.
std::optional<std::string> mailStoreThumb(std::string_view content);

// content with the value of every thumbprint member set to thumbprint,
// written to path with writeFileAtomic; the error is the file system's.
quorvane::Result<void> writeMailStoreThumb(const std::filesystem::path& path, std::string_view content,
                                           std::string_view thumbprint);

// Writes content back to path and points each changed binding at its
// previous hash. Every failure is logged at error level and appended to
// err, so an error saying the previous certificate is back never stands
// alone when it is not.
Error undo(Error err, const winSystem& sys, const logging::Logger& log, const std::filesystem::path& path,
           std::string_view content, const std::vector<changedBinding>& changed);

// Whether anything may still use the certificate: an Exchange server, an
// unreadable binding list, or a binding with that hash.
bool stillBound(const winSystem& sys, std::string_view thumbprint);

}  // namespace quorvane::deploy
