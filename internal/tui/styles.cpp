#include "tui/styles_internal.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::tui {

Text hint(std::string_view key, std::string_view description) {
  return Text(key, styles::Key) + Text(") ", styles::Dim) + Text(description);
}

Text helpBar(const std::vector<Text>& hints) {
  Text line;
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) line += Text("  │  ", styles::Dim);
    line += hints[i];
  }
  return Text("\n") + line.Styled(styles::Help);
}

int certGroup(std::string_view status) {
  if (status == "active" || status == "valid" || status == "issued") return 0;
  if (status == "pending" || status == "renewing") return 1;
  if (status == "error" || status == "failed") return 2;
  return 3;
}

Text statusText(std::string_view status) {
  switch (certGroup(status)) {
    case 0:
      return Text(status, styles::Success);
    case 1:
      return Text(status, styles::Warning);
    case 2:
      return Text(status, styles::Error);
    default:
      return Text(status);
  }
}

Text agentStatusText(std::string_view status) {
  if (status == "online") return Text(status, styles::Success);
  if (status == "offline") return Text(status, styles::Dim);
  return Text(status);
}

Text svcStatusText(std::string_view status) {
  if (status == "running") return Text(status, styles::Success);
  if (status == "stopped" || status == "not installed") return Text(status, styles::Warning);
  if (status == "unknown" || status == "unavailable") return Text(status, styles::Dim);
  if (status.starts_with("error")) return Text(status, styles::Error);
  return Text(status);
}

Text lastSeenText(const std::optional<base::Time>& t) {
  if (!t) return Text("-", styles::Dim);
  const auto c = base::ToUTC(*t);
  return Text(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.Year, c.Month, c.Day, c.Hour, c.Minute));
}

Text uptimeText(base::Duration d) {
  if (d <= base::Duration::zero()) return Text("-", styles::Dim);
  const auto secs = std::chrono::round<std::chrono::seconds>(d).count();
  if (secs >= 3600) return Text(fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60));
  if (secs >= 60) return Text(fmt::format("{}m {}s", secs / 60, secs % 60));
  return Text(fmt::format("{}s", secs));
}

Text expiryText(const std::optional<base::Time>& t, base::Time now) {
  if (!t) return Text("-", styles::Dim);
  const auto c = base::ToUTC(*t);
  const std::string date = fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day);
  // Whole days toward zero: less than a day past the expiry is still day 0.
  const auto days = std::chrono::duration_cast<std::chrono::hours>(*t - now).count() / 24;
  if (days < 0) return Text(date + " (expired)", styles::Error);
  const std::string text = fmt::format("{} ({}d)", date, days);
  if (days <= 13) return Text(text, styles::Warning);
  return Text(text);
}

Text logLineStyle(std::string_view line) {
  const std::string lower = base::ToLowerASCII(line);
  if (lower.find("level=error") != std::string::npos || lower.find("\"level\":\"error\"") != std::string::npos) {
    return Text(line, styles::Error);
  }
  if (lower.find("level=warn") != std::string::npos || lower.find("\"level\":\"warn\"") != std::string::npos) {
    return Text(line, styles::Warning);
  }
  return Text(line);
}

}  // namespace quorvane::tui
