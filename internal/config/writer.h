#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "netproxy/proxy.h"

// Writers of configuration keys changed at run time. Each reads the file,
// edits the lines it concerns and replaces the file, keeping every other
// line, comment, the indentation, inline comments and the line-end style. A
// new file is created owner-only (0600); an existing one keeps its mode.
// An empty path means "config.yaml". Every writer of this package holds one
// process-wide lock while it reads and replaces the file, so writes from
// several threads all land.
namespace quorvane::config {

struct MasterKeyResult {
  bool Generated = false;
  std::string Path;  // the file written, when Generated
};

// Generates a master key (32 random bytes in standard Base64) when
// cfg.Server.MasterKey is empty, writes it under server.master_key and stores
// it into cfg. With a key set nothing happens.
Result<MasterKeyResult> EnsureMasterKey(std::string_view path, Config& cfg);

// Writes server.dns_resolvers as given (an empty list means the system's
// resolvers). Nothing is written when an entry gives no resolver address.
Result<void> SaveDNSResolvers(std::string_view path, const std::vector<std::string>& entries);

// A proxy URL as an operator typed it, on the configuration page or at the
// console: trimmed, checked, and split into the address the file keeps and
// the password the database keeps (empty when it carries none). Fails with
// the address's fault (err.proxy.*); the configuration page puts the key's
// name before it, as it does for every key.
Result<netproxy::PasswordSplit> ProxyURLInput(std::string_view text);

// Writes proxy.url. Refuses an invalid address, and one with a password
// (the password is kept encrypted in the database, never in the file).
Result<void> SaveProxyURL(std::string_view path, std::string_view url);

// Writes proxy.no_proxy as the entries of the given exception texts.
Result<void> SaveProxyExceptions(std::string_view path, const std::vector<std::string>& list);

// Writes server.http_addr; refuses an address CheckHTTPAddr refuses.
Result<void> SaveHTTPAddr(std::string_view path, std::string_view address);

// Writes server.tls_cert and server.tls_key.
Result<void> SaveTLS(std::string_view path, std::string_view cert_file, std::string_view key_file);

}  // namespace quorvane::config
