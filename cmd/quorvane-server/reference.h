#pragma once

// The reference document: the system's outside vocabulary (configuration
// keys, command-line entries, API routes, console keys) as one JSON object.

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tui/tui.h"
#include "web/server.h"

namespace quorvane::servercmd {

// One command-line entry; an empty def is left out of the document.
struct cliEntry {
  std::string program;
  std::string name;
  std::string def;
  bool operator==(const cliEntry&) const = default;
};

struct reference {
  std::string product = "quorvane";
  std::vector<config::KeyInfo> config;
  std::vector<cliEntry> cli;
  std::vector<web::Route> api;
  std::vector<tui::KeyBinding> keys;
};

reference buildReference();
// The document: members in order, two-space indent, UTF-8 as it is, one
// final line feed. Fails for text that is no valid UTF-8.
Result<std::string> marshalReference(const reference& ref);
// Writes the document in one write; the encoding's or the write's failure
// is returned.
Result<void> writeReference(std::FILE* out);

}  // namespace quorvane::servercmd
