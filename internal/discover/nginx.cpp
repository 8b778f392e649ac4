// nginx: the main configuration files of the installations on the host,
// read with every file they include, and one application per server block.

#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "deploy/shell.h"
#include "discover/containers_internal.h"
#include "discover/nginx_internal.h"
#include "discover/scan_internal.h"
#include "discover/text.h"
#include "i18n/casefold.h"

namespace quorvane::discover {
namespace {

// Arguments kept of one statement; a longer one is read but not stored.
constexpr std::size_t kMaxStoredArgs = 4096;
// Bytes of statements one reader keeps; past it, files are still read for
// their includes but nothing more is stored.
constexpr std::size_t kMaxStoredBytes = 4 * kMaxReadBytes;

constexpr std::string_view kNginxUnixCandidates[] = {
    "/etc/nginx/nginx.conf",           "/usr/local/nginx/conf/nginx.conf",  "/usr/local/etc/nginx/nginx.conf",
    "/opt/homebrew/etc/nginx/nginx.conf", "/opt/nginx/conf/nginx.conf",
};
constexpr std::string_view kNginxWindowsCandidates[] = {
    "C:\\nginx\\conf\\nginx.conf",
    "C:\\Program Files\\nginx\\conf\\nginx.conf",
    "C:\\tools\\nginx\\conf\\nginx.conf",
};

bool IsLevelName(std::string_view name) { return name == "http" || name == "stream" || name.empty(); }

bool IsServerDirective(std::string_view name) {
  return name == "ssl" || name == "listen" || name == "server_name" || name == "ssl_certificate" ||
         name == "ssl_certificate_key";
}

bool IsCertDirective(std::string_view name) { return name == "ssl_certificate" || name == "ssl_certificate_key"; }

}  // namespace

bool ngxLexer::next(ngxTok& tok) {
  std::string word;
  bool started = false;
  auto emitWord = [&] {
    tok.s = std::move(word);
    tok.word = true;
  };
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '#' && !started) {
      const auto nl = text_.find('\n', pos_);
      pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
      continue;
    }
    if (c == '"' || c == '\'') {
      pos_++;
      while (pos_ < text_.size() && text_[pos_] != c) {
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) pos_++;
        word += text_[pos_++];
      }
      if (pos_ < text_.size()) pos_++;
      started = true;
      continue;
    }
    if (c == '{' && started && word.ends_with('$')) {
      const auto close = text_.find('}', pos_);
      const std::size_t end = close == std::string_view::npos ? text_.size() : close + 1;
      word.append(text_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pos_++;
      if (started) {
        emitWord();
        return true;
      }
      continue;
    }
    if (c == '{' || c == ';' || c == '}') {
      // The word before the punctuation goes out first; the punctuation
      // itself is read again on the next call.
      if (started) {
        emitWord();
        return true;
      }
      pos_++;
      tok.s.assign(1, c);
      tok.word = false;
      return true;
    }
    // A run of word bytes at once: a "#" inside a started word is one of them.
    const auto stop = text_.find_first_of("\"'{;} \t\n\r", pos_ + 1);
    const std::size_t end = stop == std::string_view::npos ? text_.size() : stop;
    word.append(text_.substr(pos_, end - pos_));
    started = true;
    pos_ = end;
  }
  if (started) {
    emitWord();
    return true;
  }
  return false;
}

std::vector<ngxTok> ngxTokens(std::string_view text) {
  std::vector<ngxTok> out;
  ngxLexer lex(text);
  ngxTok tok;
  while (lex.next(tok)) out.push_back(std::move(tok));
  return out;
}

ngxParser::ngxParser(const base::Context& ctx, env& e, std::string conf_dir, bool keep_all)
    : ctx_(ctx), env_(e), confDir_(std::move(conf_dir)), keepAll_(keep_all) {}

void ngxParser::file(std::string_view path, int depth) { file(path, depth, {-1, level, true}); }

void ngxParser::text(std::string_view text, std::string_view path, int depth) {
  parse(text, path, depth, {-1, level, true});
}

void ngxParser::file(std::string_view path, int depth, openBlock at) {
  // A scan that ran out of time stops before the next file.
  if (ctx_.Done()) return;
  attempts_++;
  if (depth > kMaxIncludeDepth || attempts_ > kMaxFileReads) return;
  auto data = env_.read(path);
  if (!data) return;
  files_.emplace_back(path);
  parse(*data, path, depth, at);
}

bool ngxParser::store(ngxStmt st, int parent) {
  std::size_t size = st.name.size() + st.file.size() + sizeof st;
  for (const auto& a : st.args) size += a.size() + sizeof a;
  if (stored_ + size > kMaxStoredBytes) return false;
  stored_ += size;
  st.parent = parent;
  stmts_.push_back(std::move(st));
  return true;
}

void ngxParser::parse(std::string_view text, std::string_view path, int depth, openBlock top) {
  // Blocks nest on this stack, so a deeply nested file cannot exhaust the
  // call stack.
  std::vector<openBlock> stack = {top};
  ngxStmt cur;
  bool named = false;
  std::size_t nargs = 0;
  auto reset = [&] {
    cur = {};
    named = false;
    nargs = 0;
  };
  // Whether the statement being collected may be kept or is an include, so
  // its arguments are worth storing.
  auto wanted = [&](const openBlock& at) {
    if (keepAll_ && at.stored) return true;
    if (cur.name == "include") return true;
    if (!at.stored) return false;
    if (at.kind == level) return IsLevelName(cur.name) || cur.name == "server" || IsCertDirective(cur.name);
    if (at.kind == server) return IsServerDirective(cur.name);
    return false;
  };
  ngxLexer lex(text);
  ngxTok tok;
  while (lex.next(tok)) {
    const openBlock& at = stack.back();
    if (tok.word) {
      if (!named) {
        cur.name = base::ToLowerASCII(tok.s);
        named = true;
      } else {
        nargs++;
        if (cur.args.size() < kMaxStoredArgs && wanted(at)) cur.args.push_back(std::move(tok.s));
      }
      continue;
    }
    if (tok.s == ";") {
      if (named) {
        if (cur.name == "include" && nargs == 1) {
          for (const auto& m : env_.glob(env_.join(confDir_, cur.args[0]))) file(m, depth + 1, at);
        } else if (at.stored && (keepAll_ || (at.kind == level && IsCertDirective(cur.name) && nargs > 0) ||
                                 (at.kind == server && IsServerDirective(cur.name)))) {
          cur.file = std::string(path);
          store(std::move(cur), at.index);
        }
      }
      reset();
      continue;
    }
    if (tok.s == "{") {
      // An unnamed block has no words before its brace.
      ctxKind child = drop;
      if (at.kind == level && IsLevelName(cur.name)) {
        child = level;
      } else if (at.kind == level && cur.name == "server") {
        child = server;
      }
      bool keep = at.stored && (keepAll_ || child != drop || (at.kind == level && IsCertDirective(cur.name)) ||
                                (at.kind == server && IsServerDirective(cur.name)));
      int index = -1;
      if (keep) {
        cur.block = true;
        cur.file = std::string(path);
        keep = store(std::move(cur), at.index);
        index = keep ? static_cast<int>(stmts_.size()) - 1 : -1;
      }
      stack.push_back({index, child, keep && (keepAll_ || child != drop)});
      reset();
      continue;
    }
    // "}": the current block ends; an unmatched one ends the file.
    if (stack.size() == 1) return;
    stack.pop_back();
    reset();
  }
}

std::vector<ngxServer> nginxServers(const std::vector<ngxStmt>& stmts) {
  const std::size_t n = stmts.size();
  // Role of each statement: a level searched for servers, a server block,
  // or neither. Parents come before their children.
  enum role : char { other, lvl, srv };
  std::vector<role> roles(n, other);
  auto parentIsLevel = [&](int p) { return p < 0 || roles[static_cast<std::size_t>(p)] == lvl; };
  // Certificate and key of each level (slot 0 is the top).
  std::vector<std::pair<std::string, std::string>> own(n + 1), eff(n + 1);
  std::vector<bool> haveCert(n + 1), haveKey(n + 1);
  for (std::size_t i = 0; i < n; i++) {
    const auto& st = stmts[i];
    if (!parentIsLevel(st.parent)) continue;
    if (st.block && IsLevelName(st.name)) roles[i] = lvl;
    if (st.block && st.name == "server") roles[i] = srv;
    const std::size_t slot = static_cast<std::size_t>(st.parent + 1);
    if (st.args.empty()) continue;
    if (st.name == "ssl_certificate" && !haveCert[slot]) {
      own[slot].first = st.args[0];
      haveCert[slot] = true;
    } else if (st.name == "ssl_certificate_key" && !haveKey[slot]) {
      own[slot].second = st.args[0];
      haveKey[slot] = true;
    }
  }
  eff[0] = own[0];
  for (std::size_t i = 0; i < n; i++) {
    if (roles[i] != lvl) continue;
    const auto& up = eff[static_cast<std::size_t>(stmts[i].parent + 1)];
    eff[i + 1].first = up.first.empty() ? own[i + 1].first : up.first;
    eff[i + 1].second = up.second.empty() ? own[i + 1].second : up.second;
  }

  struct building {
    ngxServer s;
    std::string cert, key;
    bool haveCert = false, haveKey = false;
  };
  std::vector<building> servers;
  std::vector<int> serverOf(n, -1);
  for (std::size_t i = 0; i < n; i++) {
    const auto& st = stmts[i];
    if (roles[i] == srv) {
      serverOf[i] = static_cast<int>(servers.size());
      servers.push_back({});
      servers.back().s.file = st.file;
      continue;
    }
    if (st.parent < 0 || serverOf[static_cast<std::size_t>(st.parent)] < 0) continue;
    auto& b = servers[static_cast<std::size_t>(serverOf[static_cast<std::size_t>(st.parent)])];
    if (st.name == "ssl") {
      if (!st.args.empty() && st.args[0] == "on") b.s.tls = true;
    } else if (st.name == "listen") {
      if (st.args.empty()) continue;
      b.s.listen.push_back(listenPort(st.args[0]));
      for (std::size_t k = 1; k < st.args.size(); k++) {
        if (st.args[k] == "ssl" || st.args[k] == "quic") b.s.tls = true;
      }
    } else if (st.name == "server_name") {
      for (std::string_view name : st.args) {
        if (name == "_" || name.empty() || name.starts_with('~')) continue;
        if (name.starts_with('.')) name.remove_prefix(1);
        b.s.names.emplace_back(name);
      }
    } else if (st.name == "ssl_certificate" && !st.args.empty() && !b.haveCert) {
      b.cert = st.args[0];
      b.haveCert = true;
    } else if (st.name == "ssl_certificate_key" && !st.args.empty() && !b.haveKey) {
      b.key = st.args[0];
      b.haveKey = true;
    }
  }
  std::vector<ngxServer> out;
  out.reserve(servers.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; i++) {
    if (roles[i] != srv) continue;
    auto& b = servers[k++];
    if (b.s.tls || !b.cert.empty()) {
      const auto& up = eff[static_cast<std::size_t>(stmts[i].parent + 1)];
      b.s.tls = true;
      b.s.cert = b.cert.empty() ? up.first : b.cert;
      b.s.key = b.key.empty() ? up.second : b.key;
    }
    out.push_back(std::move(b.s));
  }
  return out;
}

App ngxServer::app(env& e, std::string_view conf, std::string_view svc) const {
  App a;
  a.Kind = "nginx";
  a.Source = file;
  a.Hosts = names;
  a.Listen = listen;
  a.TLS = tls;
  if (!names.empty()) a.Name = names[0];
  if (!tls) return a;
  const std::string base = e.dir(conf);
  a.CertFile = e.join(base, cert);
  // A server that names no key reads it from the certificate file.
  a.KeyFile = key.empty() ? a.CertFile : e.join(base, key);
  const std::string reload = e.windows() ? nginxWindowsReload(e, e.dir(base), svc) : std::string();
  if (a.CertFile.empty()) return a;
  Suggestion s{.Type = "nginx"};
  s.Config["cert_path"] = a.CertFile;
  if (!a.KeyFile.empty()) s.Config["key_path"] = a.KeyFile;
  if (!reload.empty()) s.Config["reload_command"] = reload;
  a.Suggest = std::move(s);
  return a;
}

std::string nginxWindowsReload(env& e, std::string_view folder, std::string_view svc) {
  const std::string program = std::string(folder) + "\\nginx.exe";
  if (e.exists(program) && (!e.trust || !e.trust->check(e, program, {}))) return deploy::NginxWindowsReload(folder);
  return restartService(svc);
}

std::string restartService(std::string_view svc) {
  if (svc.empty()) return "";
  return "Restart-Service -Name '" + deploy::psEscape(svc) + "'";
}

// Distinct paths in their first order: the trust checks judge each once.
std::vector<std::string> distinctFiles(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : files) {
    if (seen.insert(f).second) out.push_back(f);
  }
  return out;
}

scanResult scanNginx(const base::Context& ctx, env& e) {
  std::vector<std::string> candidates;
  std::map<std::string, std::string> services;
  if (e.windows()) {
    for (auto c : kNginxWindowsCandidates) candidates.emplace_back(c);
    for (auto& m : e.glob("C:\\nginx-*\\conf\\nginx.conf")) candidates.push_back(std::move(m));
    for (const auto& svc : nginxServices(e)) {
      const std::string lower = i18n::ToLower(svc.conf);
      bool listed = false;
      for (const auto& c : candidates) listed = listed || i18n::ToLower(c) == lower;
      if (!listed) candidates.push_back(svc.conf);
      services[lower] = svc.svc;
    }
  } else {
    for (auto c : kNginxUnixCandidates) candidates.emplace_back(c);
  }
  scanResult out;
  for (const auto& conf : candidates) {
    if (ctx.Done()) break;
    if (!e.exists(conf)) continue;
    ngxParser p(ctx, e, e.dir(conf));
    p.file(conf, 0);
    std::string svc;
    if (auto it = services.find(i18n::ToLower(conf)); it != services.end()) svc = it->second;
    appTrust tr{.files = distinctFiles(p.filesRead()), .service = svc};
    const auto servers = nginxServers(p.stmts());
    if (servers.empty()) out.apps.push_back({App{.Kind = "nginx", .Source = conf}, tr});
    for (const auto& s : servers) {
      if (out.apps.size() >= kMaxApps) break;
      out.apps.push_back({s.app(e, conf, svc), tr});
    }
  }
  return out;
}

}  // namespace quorvane::discover
