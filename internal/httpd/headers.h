#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace quorvane::httpd {

// Header fields in the order they were added; names compare without regard
// to ASCII case. Not thread-safe.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or empty text when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces all values of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool Empty() const { return fields_.empty(); }
  std::size_t Size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Whether name is an HTTP token (the characters a field name may hold).
bool ValidHeaderName(std::string_view name);
// Whether value may go on the wire as a field value: no CR, LF, NUL or other
// control character except horizontal tab.
bool ValidHeaderValue(std::string_view value);

// "Mon, 02 Jan 2006 15:04:05 GMT": the date form of Date, Last-Modified and
// cookie expiry headers.
std::string FormatHTTPDate(base::Time t);
// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime);
// nullopt when the text is none of them.
std::optional<base::Time> ParseHTTPDate(std::string_view text);

// The reason phrase of a status code ("Not Found"), or "Status" when unknown.
std::string_view StatusText(int status);

}  // namespace quorvane::httpd
