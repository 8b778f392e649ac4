#pragma once

// A scripted PowerShell for the tests of the IIS and Exchange targets: it
// tells each script's kind by a command only that kind runs, records what
// the script saw, and answers with the output and exit status programmed
// for the kind.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "deploy/win_targets_internal.h"

namespace quorvane::deploy::testing {

// One script as the fake PowerShell saw it.
struct psRun {
  std::string kind, shell, script;
  std::map<std::string, std::string> env;
  // The `$name = '...'` lines of the script, unescaped.
  std::map<std::string, std::string> vars;
  std::chrono::nanoseconds time_left{0};  // zero without deadline
  bool done = false;                      // the context had ended
  bool pfx_existed = false;               // QUORVANE_*PFX* named an existing file
  std::string Var(const std::string& name) const {
    auto it = vars.find(name);
    return it == vars.end() ? "<unset>" : it->second;
  }
};

// text with every doubled single quote of psEscape made single again.
inline std::string psUnescape(std::string_view text) {
  std::string out(text);
  for (std::string_view q : {"'", "\u2018", "\u2019", "\u201a", "\u201b"}) {
    const std::string twice = std::string(q) + std::string(q);
    for (std::size_t at = out.find(twice); at != std::string::npos; at = out.find(twice, at + q.size())) {
      out.erase(at, q.size());
    }
  }
  return out;
}

class psFake {
 public:
  using Answer = std::function<ShellResult(const psRun&)>;

  // kinds: (kind, a text only scripts of that kind hold), the first match wins.
  explicit psFake(std::vector<std::pair<std::string, std::string>> kinds) : kinds_(std::move(kinds)) {}

  // Scripts of kind answer with out (successful when failure is empty).
  void On(const std::string& kind, std::string out, std::string failure = "") {
    On(kind, [out = std::move(out), failure = std::move(failure)](const psRun&) {
      ShellResult r{.Output = out, .Failure = std::nullopt};
      if (!failure.empty()) r.Failure = Error(failure);
      return r;
    });
  }
  void On(const std::string& kind, Answer answer) { answers_[kind] = std::move(answer); }

  shellRunner Runner() {
    return [this](const base::Context& ctx, std::string_view shell, std::string_view script,
                  const std::vector<std::string>& env) {
      psRun r{.shell = std::string(shell), .script = std::string(script)};
      r.kind = "unknown";
      for (const auto& [kind, needle] : kinds_) {
        if (r.script.find(needle) != std::string::npos) {
          r.kind = kind;
          break;
        }
      }
      for (const auto& e : env) {
        auto eq = e.find('=');
        r.env[e.substr(0, eq)] = e.substr(eq + 1);
      }
      for (const auto& [name, value] : r.env) {
        if (name.find("PFX") != std::string::npos && name.find("PASSWORD") == std::string::npos) {
          r.pfx_existed = base::ReadFile(value).has_value();
        }
      }
      std::string_view rest = r.script;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.starts_with("$") || !line.ends_with("'")) continue;
        auto eq = line.find(" = '");
        if (eq == std::string_view::npos) continue;
        r.vars[std::string(line.substr(1, eq - 1))] = psUnescape(line.substr(eq + 4, line.size() - eq - 5));
      }
      if (auto d = ctx.Deadline()) r.time_left = *d - std::chrono::steady_clock::now();
      r.done = ctx.Done();
      runs.push_back(r);
      auto it = answers_.find(r.kind);
      if (it == answers_.end()) return ShellResult{};
      return it->second(r);
    };
  }

  // The kinds run so far, each with the named variables' values behind it
  // ("set *:443: AAAA").
  std::vector<std::string> Trace(const std::vector<std::string>& var_names) const {
    std::vector<std::string> out;
    for (const auto& r : runs) {
      std::string line = r.kind;
      for (const auto& n : var_names) {
        if (r.vars.contains(n)) line += " " + r.vars.at(n);
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<psRun> runs;

 private:
  std::vector<std::pair<std::string, std::string>> kinds_;
  std::map<std::string, Answer> answers_;
};

}  // namespace quorvane::deploy::testing
