#include "startcheck/startcheck.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/strings.h"
#include "httpd/tls.h"
#include "i18n/message.h"

namespace quorvane::startcheck {
namespace {

namespace fs = std::filesystem;

// Whether this process may create and remove entries in the folder dir.
Result<void> WritableFolder(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) return Error("folder " + base::Quote(base::UTF8Of(dir)) + " does not exist");
  if (st.type() != fs::file_type::directory) return Error(base::Quote(base::UTF8Of(dir)) + " is no folder");
  if (const int err = base::WriteAccess(dir); err != 0) {
    return Error("folder " + base::Quote(base::UTF8Of(dir)) + " cannot be written: " + base::ErrnoText(err));
  }
  return Ok();
}

// The nearest parent of path that exists (path itself when it does).
fs::path NearestExisting(fs::path path) {
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(path, ec)) && path.has_relative_path() && path != path.parent_path()) {
    path = path.parent_path();
  }
  return path.empty() ? fs::path(".") : path;
}

fs::path Normal(std::string_view path) {
  std::error_code ec;
  const fs::path given = base::PathFromUTF8(path);
  auto abs = fs::absolute(given, ec);
  return (ec ? given : abs).lexically_normal();
}

}  // namespace

Result<void> DataDirCreatable(std::string_view dir) {
  if (dir.empty()) return Ok();
  const fs::path wanted = Normal(dir);
  const fs::path existing = NearestExisting(wanted);
  return WritableFolder(existing);
}

Result<void> DatabaseFileOpenable(std::string_view dsn, std::string_view data_dir) {
  const std::string file = config::DatabaseFile(dsn);
  if (file.empty()) return Ok();
  const fs::path path = Normal(file);
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!ec && st.type() != fs::file_type::not_found) {
    if (st.type() != fs::file_type::regular) return Error(base::Quote(base::UTF8Of(path)) + " is no file");
    if (const int err = base::WriteAccess(path); err != 0) {
      return Error(base::Quote(base::UTF8Of(path)) + " cannot be written: " + base::ErrnoText(err));
    }
  }
  // The journal files go beside the database, so its folder must take new files too.
  const fs::path folder = path.parent_path();
  if (!data_dir.empty() && folder == Normal(data_dir) && !fs::exists(folder, ec)) return DataDirCreatable(data_dir);
  return WritableFolder(folder);
}

Result<void> WebCertificateLoads(std::string_view cert_file, std::string_view key_file) {
  if (cert_file.empty() && key_file.empty()) return Ok();
  QV_ASSIGN_OR_RETURN(auto loaded, httpd::Certificate::LoadFiles(base::PathFromUTF8(cert_file), base::PathFromUTF8(key_file)));
  (void)loaded;
  return Ok();
}

Result<void> CheckChangedKey(std::string_view key, const config::Config& next) {
  Result<void> checked = Ok();
  std::string named(key);
  if (key == "server.data_dir") {
    checked = DataDirCreatable(next.Server.DataDir);
  } else if (key == "database.dsn") {
    checked = DatabaseFileOpenable(next.Database.DSN, next.Server.DataDir);
  } else if (key == "server.tls_cert" || key == "server.tls_key") {
    // The pair loads as one: either file may be the one at fault.
    named = "server.tls_cert, server.tls_key";
    checked = WebCertificateLoads(next.Server.TLSCert, next.Server.TLSKey);
  }
  if (!checked) return i18n::Wrap(std::move(checked).error(), "err.cfg.key", named);
  return Ok();
}

}  // namespace quorvane::startcheck
