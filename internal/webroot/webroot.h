#pragma once

// HTTP-01 challenge files in a web server's document root:
// <root>/.well-known/acme-challenge/<token> holding the key authorisation.
// The server and the agent both use it. No shared state: safe from any thread.

#include <string>
#include <string_view>

#include "acme/http_solver.h"
#include "base/error.h"

namespace quorvane::webroot {

// Writes the key authorisation (nothing appended) as the token's file,
// creating the two folders below the web root (0755) as needed; the file is
// 0644. The web root must be absolute and exist; the token must match
// ^[A-Za-z0-9_-]+$. The folders and the file must not be symbolic links:
// a web root that its web server's users can change must not lead this
// program's writes elsewhere. On Windows builds a "web.config" that lets
// IIS serve the extension-less file is added when the folder has none.
Result<void> Write(std::string_view root, std::string_view token, std::string_view key_auth);

// Deletes the token's file; one that is already gone is no error. The
// folders and "web.config" stay.
Result<void> Remove(std::string_view root, std::string_view token);

// The HTTP-01 solver over a web root the server itself writes.
class Provider final : public acme::HTTPSolver {
 public:
  explicit Provider(std::string root) : Root(std::move(root)) {}

  // Write with Root; the domain is not used.
  Result<void> Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;
  // Remove with Root.
  Result<void> CleanUp(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;

  std::string Root;
};

}  // namespace quorvane::webroot
