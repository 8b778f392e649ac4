#include "discover/report.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::discover {

namespace {

using json = nlohmann::ordered_json;
// Decoding keeps no member order: an object of many keys stays cheap.
using jvalue = nlohmann::json;

// The zero time as the agents' reports have always written it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A report's time before 1677 reads as Time::min(), whose second cannot be
// taken without overflow (an overflow that wrote it as a time in 2262): it
// is written, and read, as the earliest whole second a Time holds.
constexpr base::Time kEarliest{std::chrono::duration_cast<std::chrono::seconds>(base::Time::min().time_since_epoch())};

std::string FormatTime(base::Time t) {
  if (base::IsZero(t)) return std::string(kZeroTime);
  t = std::max(t, kEarliest);
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  base::CivilTime c = base::ToUTC(base::Time(secs));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.Year, c.Month, c.Day, c.Hour,
                                c.Minute, c.Second);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

json EncodeText(const i18n::Text& text) {
  json list = json::array();
  for (const auto& m : text.Msgs()) {
    json o = json::object();
    if (!m.Key.empty()) o["k"] = m.Key;
    if (!m.Args.empty()) o["a"] = m.Args;
    list.push_back(std::move(o));
  }
  return list;
}

void PutText(json& o, std::string_view key, std::string_view value) {
  if (!value.empty()) o[std::string(key)] = value;
}

void PutList(json& o, std::string_view key, const std::vector<std::string>& value) {
  if (!value.empty()) o[std::string(key)] = value;
}

json EncodeCert(const Cert& c) {
  json o = json::object();
  o["subject"] = c.Subject;
  PutList(o, "dns_names", c.DNSNames);
  o["issuer"] = c.Issuer;
  o["not_after"] = FormatTime(c.NotAfter);
  o["thumbprint"] = c.Thumbprint;
  if (c.SelfSigned) o["self_signed"] = true;
  return o;
}

json EncodeApp(const App& a) {
  json o = json::object();
  o["kind"] = a.Kind;
  PutText(o, "name", a.Name);
  PutText(o, "source", a.Source);
  PutList(o, "hosts", a.Hosts);
  PutList(o, "listen", a.Listen);
  o["tls"] = a.TLS;
  PutText(o, "cert_file", a.CertFile);
  PutText(o, "key_file", a.KeyFile);
  PutText(o, "thumbprint", a.Thumbprint);
  if (a.Cert) o["cert"] = EncodeCert(*a.Cert);
  PutText(o, "managed", a.Managed);
  PutText(o, "managed_by", a.ManagedBy);
  if (!a.ManagedByMsg.Empty()) o["managed_by_msg"] = EncodeText(a.ManagedByMsg);
  PutText(o, "container", a.Container);
  PutText(o, "renewed_by", a.RenewedBy);
  PutText(o, "renewal_detail", a.RenewalDetail);
  if (a.Suggest) {
    json s = json::object();
    s["type"] = a.Suggest->Type;
    if (!a.Suggest->Config.empty()) s["config"] = a.Suggest->Config;
    o["suggest"] = std::move(s);
  }
  if (a.Untrusted) o["untrusted"] = true;
  PutText(o, "untrusted_reason", a.UntrustedReason);
  if (!a.UntrustedMsg.Empty()) o["untrusted_msg"] = EncodeText(a.UntrustedMsg);
  return o;
}

// Decoding: a failure names the member's path, as "apps[3].hosts".
Error TypeError(std::string_view path, std::string_view want) {
  return Error(fmt::format("decode report: {}: want {}", path, want));
}

Result<void> ReadString(const jvalue& v, std::string_view path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(TypeError(path, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Result<void> ReadBool(const jvalue& v, std::string_view path, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(TypeError(path, "a boolean"));
  out = v.get<bool>();
  return {};
}

Result<void> ReadInt(const jvalue& v, std::string_view path, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  return std::unexpected(TypeError(path, "a 64-bit integer"));
}

Result<void> ReadStrings(const jvalue& v, std::string_view path, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(TypeError(path, "a list of strings"));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(TypeError(path, "a list of strings"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result<void> ReadTime(const jvalue& v, std::string_view path, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(TypeError(path, "an RFC 3339 time"));
  const auto& text = v.get_ref<const std::string&>();
  if (text == kZeroTime) {
    out = base::Time{};
    return {};
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return std::unexpected(TypeError(path, "an RFC 3339 time"));
  // As it is written, so that a decoded report reads back unchanged from
  // its stored text, as the server keeps an upload's report beside it.
  out = std::max(*t, kEarliest);
  return {};
}

Result<void> ReadText(const jvalue& v, std::string_view path, i18n::Text& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(TypeError(path, "a list of messages"));
  std::vector<i18n::Msg> msgs;
  msgs.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_object()) return std::unexpected(TypeError(path, "a list of messages"));
    i18n::Msg m;
    if (auto k = item.find("k"); k != item.end()) {
      if (auto got = ReadString(*k, path, m.Key); !got) return got;
    }
    if (auto a = item.find("a"); a != item.end()) {
      if (auto got = ReadStrings(*a, path, m.Args); !got) return got;
    }
    msgs.push_back(std::move(m));
  }
  out = i18n::Text(std::move(msgs));
  return {};
}

// Calls read for each member of the object v that names a field; other
// members are passed over.
template <class Read>
Result<void> Members(const jvalue& v, std::string_view path, Read read) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(TypeError(path, "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (auto got = read(it.key(), it.value()); !got) return got;
  }
  return {};
}

Result<void> DecodeCert(const jvalue& v, const std::string& path, Cert& c) {
  return Members(v, path, [&](const std::string& key, const jvalue& m) -> Result<void> {
    const std::string at = path + "." + key;
    if (key == "subject") return ReadString(m, at, c.Subject);
    if (key == "dns_names") return ReadStrings(m, at, c.DNSNames);
    if (key == "issuer") return ReadString(m, at, c.Issuer);
    if (key == "not_after") return ReadTime(m, at, c.NotAfter);
    if (key == "thumbprint") return ReadString(m, at, c.Thumbprint);
    if (key == "self_signed") return ReadBool(m, at, c.SelfSigned);
    return {};
  });
}

Result<void> DecodeSuggestion(const jvalue& v, const std::string& path, Suggestion& s) {
  return Members(v, path, [&](const std::string& key, const jvalue& m) -> Result<void> {
    const std::string at = path + "." + key;
    if (key == "type") return ReadString(m, at, s.Type);
    if (key != "config" || m.is_null()) return {};
    if (!m.is_object()) return std::unexpected(TypeError(at, "an object of strings"));
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (!it.value().is_string()) return std::unexpected(TypeError(at + "." + it.key(), "a string"));
      s.Config[it.key()] = it.value().get<std::string>();
    }
    return {};
  });
}

Result<void> DecodeApp(const jvalue& v, const std::string& path, App& a) {
  return Members(v, path, [&](const std::string& key, const jvalue& m) -> Result<void> {
    const std::string at = path + "." + key;
    if (key == "kind") return ReadString(m, at, a.Kind);
    if (key == "name") return ReadString(m, at, a.Name);
    if (key == "source") return ReadString(m, at, a.Source);
    if (key == "hosts") return ReadStrings(m, at, a.Hosts);
    if (key == "listen") return ReadStrings(m, at, a.Listen);
    if (key == "tls") return ReadBool(m, at, a.TLS);
    if (key == "cert_file") return ReadString(m, at, a.CertFile);
    if (key == "key_file") return ReadString(m, at, a.KeyFile);
    if (key == "thumbprint") return ReadString(m, at, a.Thumbprint);
    if (key == "cert") {
      if (m.is_null()) return {};
      a.Cert.emplace();
      return DecodeCert(m, at, *a.Cert);
    }
    if (key == "managed") return ReadString(m, at, a.Managed);
    if (key == "managed_by") return ReadString(m, at, a.ManagedBy);
    if (key == "managed_by_msg") return ReadText(m, at, a.ManagedByMsg);
    if (key == "container") return ReadString(m, at, a.Container);
    if (key == "renewed_by") return ReadString(m, at, a.RenewedBy);
    if (key == "renewal_detail") return ReadString(m, at, a.RenewalDetail);
    if (key == "suggest") {
      if (m.is_null()) return {};
      a.Suggest.emplace();
      return DecodeSuggestion(m, at, *a.Suggest);
    }
    if (key == "untrusted") return ReadBool(m, at, a.Untrusted);
    if (key == "untrusted_reason") return ReadString(m, at, a.UntrustedReason);
    if (key == "untrusted_msg") return ReadText(m, at, a.UntrustedMsg);
    return {};
  });
}

// Keeps the first max_apps applications; the others are checked as well,
// each in turn in one scratch record, so a bad one fails the report as
// before while memory stays that of the kept ones.
Result<void> DecodeInto(const jvalue& v, Report& r, std::size_t max_apps) {
  if (!v.is_object()) return std::unexpected(TypeError("report", "an object"));
  return Members(v, "report", [&](const std::string& key, const jvalue& m) -> Result<void> {
    if (key == "scanned_at") return ReadTime(m, key, r.ScannedAt);
    if (key == "duration_ms") return ReadInt(m, key, r.DurationMS);
    if (key == "platform") return ReadString(m, key, r.Platform);
    if (key == "errors") return ReadStrings(m, key, r.Errors);
    if (key == "trust_checked") return ReadBool(m, key, r.TrustChecked);
    if (key == "errors_msg") {
      if (m.is_null()) return {};
      if (!m.is_array()) return std::unexpected(TypeError(key, "a list"));
      r.ErrorsMsg.assign(m.size(), i18n::Text());
      for (std::size_t i = 0; i < m.size(); i++) {
        if (auto got = ReadText(m[i], fmt::format("errors_msg[{}]", i), r.ErrorsMsg[i]); !got) return got;
      }
      return {};
    }
    if (key == "apps") {
      if (m.is_null()) return {};
      if (!m.is_array()) return std::unexpected(TypeError(key, "a list"));
      r.Apps.assign(std::min(m.size(), max_apps), App());
      App dropped;
      for (std::size_t i = 0; i < m.size(); i++) {
        App& into = i < max_apps ? r.Apps[i] : (dropped = App());
        if (auto got = DecodeApp(m[i], fmt::format("apps[{}]", i), into); !got) return got;
      }
      return {};
    }
    return {};
  });
}

}  // namespace

std::string EncodeReport(const Report& report) {
  json o = json::object();
  o["scanned_at"] = FormatTime(report.ScannedAt);
  o["duration_ms"] = report.DurationMS;
  o["platform"] = report.Platform;
  json apps = json::array();
  for (const auto& a : report.Apps) apps.push_back(EncodeApp(a));
  o["apps"] = std::move(apps);
  PutList(o, "errors", report.Errors);
  if (!report.ErrorsMsg.empty()) {
    json list = json::array();
    for (const auto& t : report.ErrorsMsg) list.push_back(EncodeText(t));
    o["errors_msg"] = std::move(list);
  }
  if (report.TrustChecked) o["trust_checked"] = true;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Report> DecodeReport(std::string_view text) {
  std::string valid;
  if (!base::ValidUTF8(text)) {
    valid = base::ToValidUTF8(text);
    text = valid;
  }
  jvalue v = jvalue::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(Error("decode report: not a JSON value"));
  return DecodeReportValue(v, std::numeric_limits<std::size_t>::max());
}

Result<Report> DecodeReportValue(const nlohmann::json& doc, std::size_t max_apps) {
  Report r;
  if (auto got = DecodeInto(doc, r, max_apps); !got) return std::unexpected(got.error());
  return r;
}

}  // namespace quorvane::discover
