#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::httpd {

// The fields of a query string or URL-encoded form: each key with its values
// in the order they came. Keys iterate in byte order. Not thread-safe.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or empty text.
  std::string_view Get(std::string_view key) const;
  // All values of key (empty when absent).
  const std::vector<std::string>& All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Empty() const { return map_.empty(); }

  // "a=1&b=x+y": keys in byte order, values in their order, QueryEscape'd.
  std::string Encode() const;

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// Parses "a=1&b=2". Fails at the first pair with a bad percent escape or a
// semicolon in its key, naming that pair.
Result<Values> ParseQuery(std::string_view query);
// Like ParseQuery, but skips the pairs that do not parse.
Values ParseQueryLenient(std::string_view query);

// Percent-encoding for a query component: space becomes "+", everything but
// letters, digits and "-._~" becomes %XX with upper-case hex.
std::string QueryEscape(std::string_view s);
// Decodes "+" and %XX; fails on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// Percent-encoding for one path segment ("/" is escaped).
std::string PathEscape(std::string_view s);
// Decodes %XX (a "+" stays as it is); fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);

}  // namespace quorvane::httpd
