#pragma once

// The text form of a CA's answers that the ACME harness plays back and the
// seed recorder writes: answers separated by a line "%%", each a status
// line ("201"), header lines ("location: https://..."), a blank line and
// the body. A chunk without a status line is the body of a 200.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/transport.h"
#include "base/strings.h"
#include "fuzz.h"

namespace quorvane::fuzz {

inline constexpr std::string_view kAnswerSeparator = "\n%%\n";

inline bool StatusLine(std::string_view line) {
  return line.size() == 3 && line.find_first_not_of("0123456789") == std::string_view::npos;
}

inline acme::HTTPResponse ParseAnswer(std::string_view chunk) {
  acme::HTTPResponse r;
  std::size_t nl = chunk.find('\n');
  if (!StatusLine(chunk.substr(0, nl))) {
    r.Status = 200;
    r.Body = std::string(chunk);
    return r;
  }
  r.Status = (chunk[0] - '0') * 100 + (chunk[1] - '0') * 10 + (chunk[2] - '0');
  chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
  while (!chunk.empty()) {
    nl = chunk.find('\n');
    std::string_view line = chunk.substr(0, nl);
    chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.Headers.emplace_back(base::ToLowerASCII(base::TrimSpace(line.substr(0, colon))),
                           std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  r.Body = std::string(chunk);
  return r;
}

inline std::string FormatAnswer(const acme::HTTPResponse& r) {
  std::string out = std::to_string(r.Status) + "\n";
  for (const auto& [name, value] : r.Headers) {
    if (name == "date" || name == "content-length" || name == "connection" || name == "keep-alive" ||
        name == "transfer-encoding") {
      continue;
    }
    out += name + ": " + value + "\n";
  }
  return out + "\n" + r.Body;
}

}  // namespace quorvane::fuzz
