#pragma once

// nginx's configuration reader. Declarations for the package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

struct ngxTok {
  std::string s;
  bool word = false;  // false: one of "{", "}" and ";"
  bool operator==(const ngxTok&) const = default;
};
// The tokens of a configuration text, read one at a time.
class ngxLexer {
 public:
  explicit ngxLexer(std::string_view text) : text_(text) {}
  // The next token; false at the end of the text.
  bool next(ngxTok& tok);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};
std::vector<ngxTok> ngxTokens(std::string_view text);
// One statement the reader kept. parent: index of the block statement
// holding it in the reader's list, -1 at the top; parents come first.
struct ngxStmt {
  std::string name;
  std::vector<std::string> args;
  bool block = false;
  std::string file;
  int parent = -1;
  bool operator==(const ngxStmt&) const = default;
};
struct ngxServer {
  std::string file;
  std::vector<std::string> names;
  std::vector<std::string> listen;
  bool tls = false;
  std::string cert;
  std::string key;
  bool operator==(const ngxServer&) const = default;
  // The application of this server; conf: the main configuration file.
  App app(env& e, std::string_view conf, std::string_view svc) const;
};
// The reader of one main configuration file and everything it includes.
// It keeps only what the server search reads: the top level, http, stream
// and unnamed blocks with their certificate and key, and server blocks
// with their five directives; other blocks are read for their includes
// only. keep_all keeps every statement.
class ngxParser {
 public:
  ngxParser(const base::Context& ctx, env& e, std::string conf_dir, bool keep_all = false);
  void file(std::string_view path, int depth);
  // Reads text as if it were the file at path.
  void text(std::string_view text, std::string_view path, int depth);
  const std::vector<ngxStmt>& stmts() const { return stmts_; }
  const std::vector<std::string>& filesRead() const { return files_; }
  int attempts() const { return attempts_; }

 private:
  enum ctxKind { level, server, drop };
  struct openBlock {
    int index;
    ctxKind kind;
    bool stored;
  };
  void file(std::string_view path, int depth, openBlock at);
  void parse(std::string_view text, std::string_view path, int depth, openBlock top);
  bool store(ngxStmt st, int parent);

  base::Context ctx_;
  env& env_;
  std::string confDir_;
  bool keepAll_;
  int attempts_ = 0;
  std::size_t stored_ = 0;
  std::vector<std::string> files_;
  std::vector<ngxStmt> stmts_;
};
// The servers of the statements in configuration order, depth first.
std::vector<ngxServer> nginxServers(const std::vector<ngxStmt>& stmts);
std::string nginxWindowsReload(env& e, std::string_view folder, std::string_view svc);
std::vector<std::string> distinctFiles(const std::vector<std::string>& files);
scanResult scanNginx(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
