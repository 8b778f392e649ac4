#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "deploy/deployer.h"
#include "deploy/prtg_deployer.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::deploy {

// The three files, in the order they are written and restored.
inline constexpr std::string_view kPRTGFiles[] = {"prtg.crt", "prtg.key", "root.pem"};

// text with Windows line ends: CRLF pairs to LF first, then every LF to CRLF.
std::string crlf(std::string_view text);

struct firstBlock {
  std::string PEM;   // the first "CERTIFICATE" block encoded anew; empty without one
  std::string Rest;  // the text after that block's END line
};
firstBlock firstPEM(std::string_view pem);

// chain with the root certificate appended when the leaf verifies against
// the trusted roots (roots_pem, or the system's for nullopt) through chain's
// certificates and the chain holds no self-issued certificate yet;
// otherwise chain unchanged.
std::string withRoot(std::string_view leaf, std::string_view chain, const std::optional<std::string>& roots_pem);

// "RSA", "ECDSA", "Ed25519", or empty for any other or unreadable key.
std::string keyAlgorithm(std::string_view key_pem);

// File name to content of the three files. Fails with
// "err.deploy.cert_missing", "err.deploy.key_missing" or
// "err.deploy.prtg_chain".
quorvane::Result<std::map<std::string, std::string>> prtgContent(const Bundle& bundle,
                                                                const std::optional<std::string>& roots_pem);

// File name to content of the files present before the deployment.
using prtgFiles = std::map<std::string, std::string, std::less<>>;

// Writes "<name>.before-quorvane" for each present file that has no such
// copy yet; whether one was written. Failures are ignored.
bool backupOnce(const std::filesystem::path& folder, const prtgFiles& present);

// Writes each file's previous content back, or removes it when it was not
// there. Each failure is logged at error level and appended to err, so an
// error saying the files are back never stands alone when they are not.
Error restore(Error err, const logging::Logger& log, const std::filesystem::path& folder, const prtgFiles& present);

}  // namespace quorvane::deploy
