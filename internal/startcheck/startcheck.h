#pragma once

// The files and folders a start of the server opens before anything else:
// the data folder, the database file and the web certificate with its key.
// The start checks them at its steps and the configuration editor checks a
// changed value with the same functions, so that a saved value never
// leaves the server unable to start.

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quorvane::startcheck {

// Whether the start can make dir (as base::MkdirOwnerOnly does): it is a
// folder this process may write, or its nearest existing parent is one.
// Changes nothing.
Result<void> DataDirCreatable(std::string_view dir);

// Whether the start can open the database file of dsn: an existing file
// must be a file this process may write, a missing one a folder that is or
// will be there (the data folder, which the start makes first) and may be
// written. DSNs that name no file pass. Changes nothing.
Result<void> DatabaseFileOpenable(std::string_view dsn, std::string_view data_dir);

// Whether the web certificate and key load as the start loads them
// (httpd::Certificate::LoadFiles): both readable, the certificate PEM with
// the leaf first, the key PEM belonging to it. Both empty pass (no HTTPS).
Result<void> WebCertificateLoads(std::string_view cert_file, std::string_view key_file);

// The check of one changed key of next (its paths resolved as the start
// resolves them) with the reason wrapped by "err.cfg.key" and the key (both
// keys for the certificate and its key, which load as one); keys the start
// does not open pass.
Result<void> CheckChangedKey(std::string_view key, const config::Config& next);

}  // namespace quorvane::startcheck
