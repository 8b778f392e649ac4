// Text helpers the detectors share.

#include "discover/text.h"

#include <string_view>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {

bool jsonTooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool started = false;
  std::size_t at = 0;
  // Runs of ordinary bytes are appended at once: configuration lines may be
  // megabytes long.
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"' || c == '\'') {
      const auto close = text.find(c, at + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      cur.append(text.substr(at + 1, end - at - 1));
      started = true;
      at = close == std::string_view::npos ? text.size() : close + 1;
    } else if (c == ' ' || c == '\t') {
      if (started) out.push_back(std::move(cur));
      cur.clear();
      started = false;
      at++;
    } else {
      const auto stop = text.find_first_of(" \t\"'", at);
      const std::size_t end = stop == std::string_view::npos ? text.size() : stop;
      cur.append(text.substr(at, end - at));
      started = true;
      at = end;
    }
  }
  if (started) out.push_back(std::move(cur));
  return out;
}

std::string hostOnly(std::string_view text) {
  if (const auto at = text.find("://"); at != std::string_view::npos) text.remove_prefix(at + 3);
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.starts_with('[')) return std::string(text);
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) text = text.substr(0, colon);
  return std::string(text);
}

std::string listenPort(std::string_view addr) {
  if (addr.starts_with("unix:")) return std::string(addr);
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) return std::string(addr.substr(colon + 1));
  std::string_view rest = addr;
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() >= '0' && rest.back() <= '9') rest.remove_suffix(1);
  if (!rest.empty()) return "80";
  return std::string(addr);
}

std::map<std::string, std::string> keyValues(std::string_view text, std::string_view sep) {
  std::map<std::string, std::string> out;
  if (sep.empty()) return out;
  std::string* current = nullptr;
  for (std::string_view raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (sep == "=" && current && !line.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
      // "key =" with the value on the next line, as Postfix allows, gives
      // the value without a leading blank.
      if (!current->empty()) current->append(" ");
      current->append(line);
      continue;
    }
    current = nullptr;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const auto at = line.find(sep);
    if (at == std::string_view::npos) continue;
    std::string key = base::ToLowerASCII(base::TrimSpace(line.substr(0, at)));
    std::string_view value = line.substr(at + sep.size());
    if (const auto hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
    value = base::TrimSpace(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    auto& slot = out[std::move(key)];
    slot.assign(value);
    current = &slot;
  }
  return out;
}

std::string fileName(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string_view unquoted(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

std::string_view withoutHashComment(std::string_view line) {
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  return base::TrimSpace(line);
}

}  // namespace quorvane::discover
