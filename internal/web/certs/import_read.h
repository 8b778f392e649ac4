#pragma once

// What the certificate import reads from a form: the uploads and password,
// and the parsed result with the record to store. The local CA's imports
// read their forms the same way.

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "certimport/parse.h"
#include "store/certificate_repo.h"

namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

// The uploaded files read for parsing: each at most this many bytes, so a
// larger one reaches the parser one byte too long and is refused as too large.
inline constexpr std::size_t kImportReadBytes = certimport::kMaxFileBytes + 1;
// What a form may hold in memory while it is parsed.
inline constexpr std::size_t kImportFormMemory = 4 << 20;

struct importInputs {
  // One per uploaded file in upload order, then the pasted text.
  std::vector<std::string> Inputs;
  base::Secret Password;
};
// The import form's files, pasted text and password, from a multipart or
// URL-encoded body. "err.import.too_large" past the route's limit,
// "err.invalid_form" for a body that does not parse, "err.import.unreadable"
// for a file that cannot be read.
Result<importInputs> readImportInputs(httpd::Request& r);

// A parsed upload and the record to store for it.
struct importRead {
  certimport::Result Parsed;
  store::Imported Record;
};

}  // namespace quorvane::web
