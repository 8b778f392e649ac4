#include "httpd/router.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "httpd/values.h"

namespace quorvane::httpd {

namespace {

// One path segment of a pattern. A literal "/" stands for the end of a path
// that ends in a slash ({$}); a nameless multi comes from a trailing slash.
struct Segment {
  std::string Text;  // literal text (unescaped) or wildcard name
  bool Wild = false;
  bool Multi = false;
};

enum class Relation { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Relation Inverse(Relation r) {
  if (r == Relation::MoreGeneral) return Relation::MoreSpecific;
  if (r == Relation::MoreSpecific) return Relation::MoreGeneral;
  return r;
}

Relation Combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::Equivalent:
      return r2;
    case Relation::Disjoint:
      return Relation::Disjoint;
    case Relation::Overlaps:
      return r2 == Relation::Disjoint ? Relation::Disjoint : Relation::Overlaps;
    case Relation::MoreGeneral:
    case Relation::MoreSpecific:
      if (r2 == Relation::Equivalent) return r1;
      if (r2 == Inverse(r1)) return Relation::Overlaps;
      return r2;
  }
  return Relation::Disjoint;
}

Relation CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.Multi && s2.Multi) return Relation::Equivalent;
  if (s1.Multi) return Relation::MoreGeneral;
  if (s2.Multi) return Relation::MoreSpecific;
  if (s1.Wild && s2.Wild) return Relation::Equivalent;
  if (s1.Wild) return s2.Text == "/" ? Relation::Disjoint : Relation::MoreGeneral;
  if (s2.Wild) return s1.Text == "/" ? Relation::Disjoint : Relation::MoreSpecific;
  return s1.Text == s2.Text ? Relation::Equivalent : Relation::Disjoint;
}

Relation ComparePaths(const std::vector<Segment>& p1, const std::vector<Segment>& p2) {
  bool multi1 = p1.back().Multi, multi2 = p2.back().Multi;
  if (p1.size() != p2.size() && !multi1 && !multi2) return Relation::Disjoint;
  Relation rel = Relation::Equivalent;
  std::size_t n = std::min(p1.size(), p2.size());
  for (std::size_t i = 0; i < n; i++) {
    rel = Combine(rel, CompareSegments(p1[i], p2[i]));
    if (rel == Relation::Disjoint) return rel;
  }
  if (p1.size() == p2.size()) return rel;
  if (p1.size() < p2.size() && multi1) return Combine(rel, Relation::MoreGeneral);
  if (p2.size() < p1.size() && multi2) return Combine(rel, Relation::MoreSpecific);
  return Relation::Disjoint;
}

Relation CompareMethods(std::string_view m1, std::string_view m2) {
  if (m1 == m2) return Relation::Equivalent;
  if (m1.empty()) return Relation::MoreGeneral;
  if (m2.empty()) return Relation::MoreSpecific;
  if (m1 == "GET" && m2 == "HEAD") return Relation::MoreGeneral;
  if (m1 == "HEAD" && m2 == "GET") return Relation::MoreSpecific;
  return Relation::Disjoint;
}

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool MethodToken(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string UnescapeSegment(std::string_view s) {
  auto r = PathUnescape(s);
  return r ? *r : std::string(s);
}

// The first segment of a path that starts with "/": a lone "/" is the
// trailing-slash token. Gives the segment (unescaped) and the rest.
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {UnescapeSegment(path), {}};
  return {UnescapeSegment(path.substr(0, slash)), path.substr(slash)};
}

}  // namespace

struct Router::Route {
  std::string Pattern;
  std::string Method;
  std::vector<Segment> Segments;
  Handler Serve;
};

struct Router::Match {
  std::vector<std::pair<std::string, std::string>> Values;
};

namespace {

// Whether route's path matches path; fills the wildcard values.
bool MatchPath(const std::vector<Segment>& segments, std::string_view path,
               std::vector<std::pair<std::string, std::string>>* values) {
  std::string_view rest = path;
  for (const auto& seg : segments) {
    if (seg.Multi) {
      if (!rest.starts_with("/")) return false;
      if (values && !seg.Text.empty()) values->emplace_back(seg.Text, UnescapeSegment(rest.substr(1)));
      return true;
    }
    if (rest.empty()) return false;
    auto [text, next] = FirstSegment(rest);
    if (seg.Wild) {
      if (text == "/") return false;
      if (values) values->emplace_back(seg.Text, text);
    } else if (seg.Text != text) {
      return false;
    }
    rest = next;
  }
  return rest.empty();
}

bool MethodMatches(std::string_view route_method, std::string_view method) {
  return route_method.empty() || route_method == method || (route_method == "GET" && method == "HEAD");
}

// Whether the match of segments on path is exact: no multi, or a multi that matched nothing.
bool ExactMatch(const std::vector<Segment>& segments, std::string_view path) {
  if (!segments.back().Multi) return true;
  if (!path.ends_with("/")) return false;
  return segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Handle(std::string_view pattern, Handler handler) {
  auto r = Register(pattern, std::move(handler));
  if (!r) {
    std::string why = r.error().Message();
    QV_CHECK(false, why.c_str());
  }
}

Result<void> Router::Register(std::string_view pattern, Handler handler) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("pattern {}: {}", base::Quote(pattern), why)); };
  if (!handler) return fail("no handler");
  auto route = std::make_unique<Route>();
  route->Pattern = std::string(pattern);
  route->Serve = std::move(handler);
  std::string_view rest = pattern;
  auto space = rest.find_first_of(" \t");
  if (space != std::string_view::npos) {
    route->Method = std::string(rest.substr(0, space));
    rest = base::TrimSpace(rest.substr(space));
    if (!MethodToken(route->Method)) return fail("invalid method");
  }
  if (!rest.starts_with("/")) return fail("path must begin with \"/\"");
  std::set<std::string, std::less<>> names;
  std::string_view p = rest.substr(1);
  while (true) {
    if (p.empty()) {
      route->Segments.push_back({.Text = "", .Wild = true, .Multi = true});
      break;
    }
    auto slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
      if (!seg.starts_with("{") || !seg.ends_with("}")) return fail("bad wildcard segment (must be a whole segment)");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return fail("{$} not at end");
        route->Segments.push_back({.Text = "/"});
        break;
      }
      bool multi = name.ends_with("...");
      if (multi) {
        name.remove_suffix(3);
        if (!last) return fail("{...} wildcard not at end");
      }
      if (!ValidWildcardName(name)) return fail("bad wildcard name");
      if (!names.insert(std::string(name)).second) return fail("duplicate wildcard name");
      route->Segments.push_back({.Text = std::string(name), .Wild = true, .Multi = multi});
    } else {
      route->Segments.push_back({.Text = UnescapeSegment(seg)});
    }
    if (last) break;
    p = p.substr(slash + 1);
  }
  for (const auto& other : routes_) {
    Relation rel = CompareMethods(route->Method, other->Method);
    if (rel != Relation::Disjoint) rel = Combine(rel, ComparePaths(route->Segments, other->Segments));
    if (rel == Relation::Equivalent || rel == Relation::Overlaps) {
      return fail(fmt::format("conflicts with pattern {}", base::Quote(other->Pattern)));
    }
  }
  routes_.push_back(std::move(route));
  return Ok();
}

const Router::Route* Router::Find(std::string_view method, std::string_view path, Match* match) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!MethodMatches(r->Method, method) || !MatchPath(r->Segments, path, nullptr)) continue;
    if (best == nullptr) {
      best = r.get();
      continue;
    }
    Relation rel = CompareMethods(r->Method, best->Method);
    rel = Combine(rel, ComparePaths(r->Segments, best->Segments));
    if (rel == Relation::MoreSpecific) best = r.get();
  }
  if (best && match) MatchPath(best->Segments, path, &match->Values);
  return best;
}

void Router::Serve(Request& req, Response& res) const {
  const std::string& raw = req.RawPath();
  std::string path = CleanPath(raw);
  std::string query = req.RawQuery().empty() ? "" : "?" + req.RawQuery();
  Match match;
  const Route* route = Find(req.Method(), path, &match);
  if (!(route && ExactMatch(route->Segments, path)) && !path.ends_with("/")) {
    const Route* slashed = Find(req.Method(), path + "/", nullptr);
    if (slashed && ExactMatch(slashed->Segments, path + "/")) {
      Redirect(req, res, path + "/" + query, 301);
      return;
    }
  }
  if (path != raw) {
    Redirect(req, res, path + query, 301);
    return;
  }
  if (route == nullptr) {
    std::set<std::string> allowed;
    for (const auto& r : routes_) {
      if (r->Method.empty()) continue;
      if (MatchPath(r->Segments, path, nullptr) || (!path.ends_with("/") && MatchPath(r->Segments, path + "/", nullptr))) {
        allowed.insert(r->Method);
        if (r->Method == "GET") allowed.insert("HEAD");
      }
    }
    if (!allowed.empty()) {
      res.Header().Set("Allow", base::Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
      TextError(res, "Method Not Allowed", 405);
      return;
    }
    if (notFound_) {
      notFound_(req, res);
    } else {
      NotFound(res);
    }
    return;
  }
  req.SetPattern(route->Pattern);
  for (const auto& [k, v] : match.Values) req.SetPathValue(k, v);
  route->Serve(req, res);
}

void Router::SetNotFound(Handler handler) { notFound_ = std::move(handler); }

Handler Router::AsHandler() const {
  return [this](Request& req, Response& res) { Serve(req, res); };
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r->Pattern);
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  for (std::string_view seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.ends_with("/")) out.push_back('/');
  return out;
}

Handler Chain(Handler h, std::initializer_list<Middleware> middlewares) {
  std::vector<Middleware> list(middlewares);
  for (auto it = list.rbegin(); it != list.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](Request& req, Response& res) {
    if (!req.Path().starts_with(prefix) || !req.RawPath().starts_with(prefix)) {
      NotFound(res);
      return;
    }
    req.SetPath(req.Path().substr(prefix.size()), req.RawPath().substr(prefix.size()));
    h(req, res);
  };
}

}  // namespace quorvane::httpd
