#pragma once

// Text routines the configuration readers of the detectors share.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::discover {

// The arguments of a configuration line: split at blanks and tabs, with
// single- or double-quoted parts (no escapes) joined to the text around
// them; an unclosed quote runs to the end.
std::vector<std::string> splitArgs(std::string_view text);

// The host part of a server name or URL: scheme, one trailing "/" and a
// port removed; a bracketed IPv6 address is kept with its port.
std::string hostOnly(std::string_view text);

// The port text of a listen address: a "unix:" path unchanged, the text
// after the last ":", "80" for an address without a port, or the address
// itself when it is a bare port.
std::string listenPort(std::string_view addr);

// The last part of a path with "/" or "\\" as separators.
std::string fileName(std::string_view path);

// v without one pair of matching single or double quotes around it.
std::string_view unquoted(std::string_view v);

// line without its "#" comment, blanks trimmed.
std::string_view withoutHashComment(std::string_view line);

// Settings written as lines of key, separator and value: keys in lower
// case, a later key over an earlier one, "#" and ";" lines skipped. With
// "=" as separator an indented line continues the value before it.
std::map<std::string, std::string> keyValues(std::string_view text, std::string_view sep);

}  // namespace quorvane::discover
