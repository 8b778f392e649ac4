#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "deploy/deploy_internal.h"
#include "deploy/tomcat_deployer.h"

namespace quorvane::deploy {

// "pkcs12" or "jks" from option "format" (trimmed, lower case) or from
// keystore_path's extension (".jks" and ".keystore" are JKS); a format
// naming neither comes back as it is, for Validate to refuse.
std::string keystoreFormat(const Options& options);

// A JKS keystore (version 2) with one private-key entry under alias in
// lower case: the key sealed by the JKS key protector, the full chain, and
// the keystore digest over password. An empty password is fine.
quorvane::Result<std::string> encodeJKS(std::string_view alias, std::string_view password, base::Time created,
                                        std::string_view certificate_pem, std::string_view key_pem,
                                        std::string_view issuer_pem);

// The keystore password that config_path (server.xml, or a .yml/.yaml file
// with an "https" block) holds for the keystore at keystore_path.
quorvane::Result<base::Secret> keystorePasswordFrom(const std::string& config_path, std::string_view keystore_path);

// The password in a configuration file's contents for the keystore whose
// base name is keystore_name; "err.deploy.tomcat_password_read" for XML
// that does not parse, "err.deploy.tomcat_password_missing" when nothing
// names the keystore.
quorvane::Result<base::Secret> passwordIn(std::string_view contents, std::string_view config_path,
                                          std::string_view keystore_name);

// The last element of a path, "/" and "\" alike.
std::string fileName(std::string_view path);

// The plain value of one YAML scalar: comment, one trailing "," and "}" and
// the quotes removed.
std::string yamlScalar(std::string_view text);

}  // namespace quorvane::deploy
