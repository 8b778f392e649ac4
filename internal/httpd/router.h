#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/handler.h"

namespace quorvane::httpd {

// Routes requests by method and path pattern.
//
// A pattern is "[METHOD ]/path". In the path, {name} matches one segment and
// {name...} (last only) the rest of the path, both readable with
// Request::PathValue; a path ending in "/" matches everything below it; {$}
// after a final "/" matches that path exactly. The most specific pattern
// wins whatever the order of registration; a GET pattern also answers HEAD.
// Two patterns that match some request and neither of which is more
// specific conflict and cannot both be registered.
//
// Serve answers by itself: 301 to the clean path when the path has repeated
// slashes or dot segments, 301 to "/tree/" for "/tree" when only the subtree
// is registered, 405 with Allow when only other methods match, else 404.
//
// Register every route before serving; Serve is then safe from any thread.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers handler; aborts on an invalid or conflicting pattern, as that
  // is a mistake in the program's route table.
  void Handle(std::string_view pattern, Handler handler);
  // As Handle, returning the error instead.
  Result<void> Register(std::string_view pattern, Handler handler);
  // Answers the paths no pattern matches (a method no pattern of the path
  // takes still gets 405); without it, a plain-text 404.
  void SetNotFound(Handler handler);

  void Serve(Request& req, Response& res) const;
  // A handler that serves through this router, which must outlive it.
  Handler AsHandler() const;

  // The registered patterns, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Route;
  struct Match;
  const Route* Find(std::string_view method, std::string_view path, Match* match) const;

  std::vector<std::unique_ptr<Route>> routes_;
  Handler notFound_;
};

// The path with repeated slashes and "." and ".." segments resolved, a
// leading "/" added and a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace quorvane::httpd
