#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "httpd/handler.h"

namespace quorvane::httpd {

// Serves content as the answer to req: Content-Type from the response header
// or else from name's extension, Last-Modified from modtime (none when it is
// zero), conditional requests (If-Match and If-None-Match against an ETag
// the caller set, If-Modified-Since, If-Unmodified-Since: 304 or 412), byte
// ranges with If-Range (206, multipart/byteranges for several, 416 when none
// fits), Accept-Ranges and Content-Length, and no body for HEAD.
void ServeContent(const Request& req, Response& res, std::string_view name, base::Time modtime, std::string_view content);

// The content type for a file name's extension ("text/css; charset=utf-8"),
// or empty text when the extension is unknown.
std::string_view TypeByExtension(std::string_view name);

// Serves the embedded files under dir: the request path (after the router
// or StripPrefix took its prefix) names the file. Files have no
// modification time, so no Last-Modified or caching headers are sent; a
// missing file or a folder gets 404.
Handler EmbeddedFiles(std::string dir);

}  // namespace quorvane::httpd
