#pragma once

// Apache HTTP Server's configuration reader. Declarations for the package's own files, its tests and its fuzz
// targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

struct apacheVhost {
  std::string file;
  std::vector<std::string> listen;
  std::vector<std::string> names;
  bool tls = false;
  std::string cert;
  std::string key;
  bool operator==(const apacheVhost&) const = default;
  App app(env& e, std::string_view server_root, std::string_view reload) const;
};
// The logical lines of a configuration text: continuations joined, blank
// and comment lines left out.
std::vector<std::string> apacheLines(std::string_view text);
void forEachApacheLine(std::string_view text, const std::function<void(std::string_view)>& fn);
// The reader of one main configuration file and everything it includes.
class apacheParser {
 public:
  apacheParser(const base::Context& ctx, env& e, std::string server_root);
  void file(std::string_view path, int depth);
  // Reads text as if it were the file at path.
  void text(std::string_view text, std::string_view path, int depth);
  void line(std::string_view line, std::string_view path, int depth);
  std::string expand(std::string_view line);

  const std::vector<apacheVhost>& vhosts() const { return vhosts_; }
  const std::string& serverRoot() const { return root_; }
  bool haveGlobal() const { return haveGlobal_; }
  const std::string& globalName() const { return global_; }
  const std::vector<std::string>& filesRead() const { return files_; }
  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  base::Context ctx_;
  env& env_;
  std::string root_;
  std::string global_;
  bool haveGlobal_ = false;
  std::map<std::string, std::string> vars_;
  std::size_t defined_ = 0;
  std::size_t expanded_ = 0;
  std::vector<apacheVhost> vhosts_;
  std::optional<apacheVhost> open_;
  int nest_ = 0;
  int attempts_ = 0;
  std::vector<std::string> files_;
};
scanResult scanApache(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
