#include "httpd/content.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "embed/embed.h"
#include "httpd/router.h"

namespace quorvane::httpd {
namespace {

enum class Cond { None, True, False };

struct ByteRange {
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;
};

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

bool ZeroTime(base::Time t) { return base::IsZero(t) || base::ToUnix(t) == 0; }

base::Time TruncateToSecond(base::Time t) { return base::FromUnix(base::ToUnix(t)); }

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  auto v = base::ParseInt(s);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Splits an entity-tag list ("W/\"a\", \"b\"") into its tags; "*" is one tag.
std::vector<std::string_view> SplitETags(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    list = base::TrimSpace(list);
    while (list.starts_with(",")) list = base::TrimSpace(list.substr(1));
    if (list.empty()) return out;
    if (list.starts_with("*")) {
      out.push_back("*");
      list.remove_prefix(1);
      continue;
    }
    std::size_t start = list.starts_with("W/") ? 2 : 0;
    if (list.size() <= start || list[start] != '"') return out;
    auto close = list.find('"', start + 1);
    if (close == std::string_view::npos) return out;
    out.push_back(list.substr(0, close + 1));
    list.remove_prefix(close + 1);
  }
}

bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

Cond CheckIfMatch(const Request& req, const Response& res) {
  std::string_view im = req.Header().Get("If-Match");
  if (im.empty()) return Cond::None;
  for (auto tag : SplitETags(im)) {
    if (tag == "*" || StrongMatch(tag, res.Header().Get("ETag"))) return Cond::True;
  }
  return Cond::False;
}

Cond CheckIfUnmodifiedSince(const Request& req, base::Time modtime) {
  std::string_view ius = req.Header().Get("If-Unmodified-Since");
  if (ius.empty() || ZeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return TruncateToSecond(modtime) <= *t ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(const Request& req, const Response& res) {
  std::string_view inm = req.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  for (auto tag : SplitETags(inm)) {
    if (tag == "*" || WeakMatch(tag, res.Header().Get("ETag"))) return Cond::False;
  }
  return Cond::True;
}

Cond CheckIfModifiedSince(const Request& req, base::Time modtime) {
  if (req.Method() != "GET" && req.Method() != "HEAD") return Cond::None;
  std::string_view ims = req.Header().Get("If-Modified-Since");
  if (ims.empty() || ZeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return TruncateToSecond(modtime) <= *t ? Cond::False : Cond::True;
}

Cond CheckIfRange(const Request& req, const Response& res, base::Time modtime) {
  if (req.Method() != "GET" && req.Method() != "HEAD") return Cond::None;
  std::string_view ir = base::TrimSpace(req.Header().Get("If-Range"));
  if (ir.empty()) return Cond::None;
  if (ir.starts_with("\"") || ir.starts_with("W/")) {
    return StrongMatch(ir, res.Header().Get("ETag")) ? Cond::True : Cond::False;
  }
  if (ZeroTime(modtime)) return Cond::False;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::False;
  return base::ToUnix(*t) == base::ToUnix(modtime) ? Cond::True : Cond::False;
}

void WriteNotModified(Response& res) {
  res.Header().Del("Content-Type");
  res.Header().Del("Content-Length");
  res.Header().Del("Content-Encoding");
  if (res.Header().Has("ETag")) res.Header().Del("Last-Modified");
  res.WriteHeader(304);
}

// Parses "bytes=a-b,c-": the ranges, or an error text (kNoOverlap when none fits).
std::pair<std::vector<ByteRange>, std::string_view> ParseRange(std::string_view s, std::uint64_t size) {
  if (s.empty()) return {};
  if (!s.starts_with("bytes=")) return {{}, kInvalidRange};
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  for (std::string_view ra : base::Split(s.substr(6), ",")) {
    ra = base::TrimSpace(ra);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return {{}, kInvalidRange};
    std::string_view start = base::TrimSpace(ra.substr(0, dash)), end = base::TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      auto n = ParseUint(end);
      if (!n) return {{}, kInvalidRange};
      std::uint64_t suffix = std::min(*n, size);
      r.Start = size - suffix;
      r.Length = size - r.Start;
    } else {
      auto first = ParseUint(start);
      if (!first) return {{}, kInvalidRange};
      if (*first >= size) {
        no_overlap = true;
        continue;
      }
      r.Start = *first;
      if (end.empty()) {
        r.Length = size - r.Start;
      } else {
        auto last = ParseUint(end);
        if (!last || r.Start > *last) return {{}, kInvalidRange};
        std::uint64_t l = std::min(*last, size - 1);
        r.Length = l - r.Start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) return {{}, kNoOverlap};
  return {ranges, {}};
}

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.Start, r.Start + r.Length - 1, size);
}

std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = base::RandomBytes(15);
  std::string out;
  if (!bytes) return "quorvane-byteranges-boundary";
  for (unsigned char c : *bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".avif", "image/avif"},
      {".crl", "application/pkix-crl"},
      {".crt", "application/pkix-cert"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".pem", "application/x-pem-file"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  auto slash = name.find_last_of('/');
  std::string_view base_name = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base_name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = base::ToLowerASCII(base_name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

void ServeContent(const Request& req, Response& res, std::string_view name, base::Time modtime, std::string_view content) {
  if (!ZeroTime(modtime)) res.Header().Set("Last-Modified", FormatHTTPDate(modtime));

  Cond ch = CheckIfMatch(req, res);
  if (ch == Cond::None) ch = CheckIfUnmodifiedSince(req, modtime);
  if (ch == Cond::False) {
    res.WriteHeader(412);
    return;
  }
  switch (CheckIfNoneMatch(req, res)) {
    case Cond::False:
      if (req.Method() == "GET" || req.Method() == "HEAD") {
        WriteNotModified(res);
      } else {
        res.WriteHeader(412);
      }
      return;
    case Cond::None:
      if (CheckIfModifiedSince(req, modtime) == Cond::False) {
        WriteNotModified(res);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string_view range_header = req.Header().Get("Range");
  if (!range_header.empty() && CheckIfRange(req, res, modtime) == Cond::False) range_header = {};

  std::string ctype(res.Header().Get("Content-Type"));
  if (!res.Header().Has("Content-Type")) {
    ctype = std::string(TypeByExtension(name));
    if (ctype.empty()) ctype = "application/octet-stream";
    res.Header().Set("Content-Type", ctype);
  }
  const std::uint64_t size = content.size();
  auto [ranges, range_err] = ParseRange(range_header, size);
  if (!range_err.empty()) {
    if (range_err == kNoOverlap && size == 0) {
      ranges.clear();
    } else {
      if (range_err == kNoOverlap) res.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      TextError(res, range_err, 416);
      return;
    }
  }
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.Length;
  if (total > size) ranges.clear();

  int status = 200;
  std::string body;
  if (ranges.size() == 1) {
    status = 206;
    res.Header().Set("Content-Range", ContentRange(ranges[0], size));
    body = std::string(content.substr(ranges[0].Start, ranges[0].Length));
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = Boundary();
    for (const auto& r : ranges) {
      body += "\r\n--" + boundary + "\r\n";
      if (!ctype.empty()) body += "Content-Type: " + ctype + "\r\n";
      body += "Content-Range: " + ContentRange(r, size) + "\r\n\r\n";
      body.append(content.substr(r.Start, r.Length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    body = std::string(content);
  }
  res.Header().Set("Accept-Ranges", "bytes");
  if (res.Header().Get("Content-Encoding").empty()) res.Header().Set("Content-Length", std::to_string(body.size()));
  res.WriteHeader(status);
  if (req.Method() != "HEAD") res.Write(body);
}

Handler EmbeddedFiles(std::string dir) {
  while (dir.ends_with("/")) dir.pop_back();
  return [dir = std::move(dir)](Request& req, Response& res) {
    std::string_view name = req.Path();
    while (name.starts_with("/")) name.remove_prefix(1);
    if (name.empty() || name.ends_with("/")) {
      NotFound(res);
      return;
    }
    std::string clean = CleanPath("/" + std::string(name));
    auto data = embed::Open(dir + clean);
    if (!data) {
      NotFound(res);
      return;
    }
    ServeContent(req, res, clean, base::Time{}, *data);
  };
}

}  // namespace quorvane::httpd
