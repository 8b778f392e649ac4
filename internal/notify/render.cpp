#include "notify/message.h"
#include "notify/render_internal.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/timefmt.h"
#include "deploy/catalog.h"
#include "i18n/catalog.h"
#include "i18n/message.h"
#include "texttmpl/texttmpl.h"

namespace quorvane::notify {

namespace {

constexpr std::string_view kTemplateName = "notify";

std::string FactValue(const Event& ev, std::string_view key) {
  auto it = ev.Facts.find(std::string(key));
  return it == ev.Facts.end() ? std::string() : it->second;
}

std::string SeverityOf(const Event& ev) {
  if (ev.Resolved) return "ok";
  const std::string& t = ev.Trigger;
  if (t == TriggerIssued || t == TriggerRenewed) return "ok";
  if (t == TriggerExpiring || t == TriggerAgentOffline) return "warning";
  if (t == TriggerRenewFailed || t == TriggerDeployFailed || t == TriggerCRLFailed || t == TriggerUpdateFailed) {
    return "error";
  }
  return "info";
}

// The fact as a date (or date and time for last_seen) in the server's local
// zone; empty when absent or not RFC 3339.
std::string DateForm(std::string_view lang, const Event& ev, std::string_view key) {
  std::string raw = FactValue(ev, key);
  if (raw.empty()) return "";
  auto t = base::ParseRFC3339(raw);
  if (!t) return "";
  return key == FactLastSeen ? i18n::FormatDateTime(lang, *t) : i18n::FormatDate(lang, *t);
}

// The catalogue text, or the key itself when no catalogue has it (not formatted).
template <class... A>
std::string TextOrKey(std::string_view lang, std::string_view key, const A&... args) {
  if (!i18n::Lookup(lang, key)) return std::string(key);
  return i18n::T(lang, key, args...);
}

void TitleAndText(Message& m) {
  const Event& ev = m.Ev;
  const std::string& lang = m.Lang;
  const std::string& t = ev.Trigger;
  std::string key = "notif.msg.subject." + t;
  if (t == TriggerExpiring) {
    long long days = base::ParseInt(FactValue(ev, FactDaysLeft)).value_or(0);
    if (days < 0) {
      m.Title = i18n::T(lang, "notif.msg.subject.expiring.past", ev.CommonName);
    } else if (days == 0) {
      m.Title = i18n::T(lang, "notif.msg.subject.expiring.today", ev.CommonName);
    } else if (days == 1) {
      m.Title = i18n::T(lang, "notif.msg.subject.expiring.one", ev.CommonName);
    } else {
      m.Title = i18n::T(lang, "notif.msg.subject.expiring", ev.CommonName, std::to_string(days));
    }
    m.Text = i18n::T(lang, "notif.msg.body.expiring");
    return;
  }
  if (t == TriggerTest) {
    m.Title = i18n::T(lang, "notif.msg.subject.test");
    m.Text = i18n::T(lang, "notif.msg.body.test");
    return;
  }
  if (ev.Resolved) key += ".resolved";
  m.Title = TextOrKey(lang, key, ev.CommonName);
  if (t == TriggerUpdateFailed) {
    m.Text = i18n::T(lang, "notif.msg.body.update_failed", FactValue(ev, FactVersion));
  } else if (!ev.Resolved && (t == TriggerRenewFailed || t == TriggerDeployFailed || t == TriggerAgentOffline)) {
    m.Text = i18n::T(lang, "notif.msg.body." + t);
  }
}

void AddFacts(Message& m) {
  const Event& ev = m.Ev;
  const std::string& lang = m.Lang;
  auto add = [&](std::string_view label_key, std::string value) {
    m.Facts.push_back({i18n::T(lang, label_key), std::move(value)});
  };
  if (ev.Subject == SubjectAgent) {
    add("notif.msg.fact.agent", ev.CommonName);
    if (!ev.Resolved) {
      if (auto seen = DateForm(lang, ev, FactLastSeen); !seen.empty()) add("notif.msg.fact.last_seen", seen);
    }
    return;
  }
  if (ev.Subject == SubjectServer) return;
  if (!ev.CommonName.empty()) add("notif.msg.fact.certificate", ev.CommonName);
  if (ev.Trigger == TriggerTest) add("notif.msg.fact.event", m.TriggerLabel);
  if (auto until = DateForm(lang, ev, FactExpiresAt); !until.empty()) add("notif.msg.fact.valid_until", until);
  if (auto type = FactValue(ev, FactTargetType); !type.empty()) add("notif.msg.fact.target", deployLabel(lang, type));
  if (auto agent = FactValue(ev, FactAgent); !agent.empty()) add("notif.msg.fact.agent", agent);
}

std::string_view TrimBlanksAndBreaks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Message render(const Config& cfg, base::Time now, const Event& ev) {
  Message m;
  m.Ev = ev;
  std::string lang = ConfigValue(cfg, "language");
  m.Lang = lang == "de" ? "de" : "en";
  m.Time = now;
  m.Severity = SeverityOf(ev);
  m.OpenLabel = i18n::T(m.Lang, "notif.msg.open");
  m.Detail = std::string(base::TrimSpace(i18n::Localize(m.Lang, ev.DetailText, ev.Detail)));

  std::string base_url(base::TrimSpace(ConfigValue(cfg, "base_url")));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!base_url.empty() && !ev.Link.empty()) m.Link = base_url + ev.Link;

  std::string label_trigger = ev.Trigger == TriggerTest ? std::string(TriggerExpiring) : ev.Trigger;
  m.TriggerLabel = i18n::T(m.Lang, "notif.trigger." + label_trigger);
  if (ev.Resolved) m.TriggerLabel += " (" + i18n::T(m.Lang, "notif.msg.resolved") + ")";

  TitleAndText(m);
  AddFacts(m);

  std::string subject_tmpl = ConfigValue(cfg, "subject_template");
  std::string body_tmpl = ConfigValue(cfg, "body_template");
  if (!subject_tmpl.empty() || !body_tmpl.empty()) {
    auto data = templateData(m);
    if (!subject_tmpl.empty()) m.Title = std::string(base::TrimSpace(renderTemplate(subject_tmpl, data)));
    if (!body_tmpl.empty()) {
      m.Text = renderTemplate(body_tmpl, data);
      m.Custom = true;
    }
  }
  return m;
}

std::string ConfigValue(const Config& cfg, std::string_view key) {
  auto it = cfg.find(std::string(key));
  return it == cfg.end() ? std::string() : it->second;
}

std::string Message::Body() const {
  std::string out = Text;
  if (!Custom) {
    if (!Facts.empty()) {
      out += "\n";
      for (const auto& f : Facts) out += "\n" + f.Label + ": " + f.Value;
    }
    if (!Detail.empty()) out += "\n\n" + Detail;
  }
  if (!Link.empty()) out += "\n\n" + OpenLabel + ": " + Link;
  return std::string(TrimBlanksAndBreaks(out));
}

std::map<std::string, std::string> templateData(const Message& m) {
  std::map<std::string, std::string> data(m.Ev.Facts.begin(), m.Ev.Facts.end());
  if (auto it = data.find(std::string(FactExpiresAt)); it != data.end()) {
    if (auto t = base::ParseRFC3339(it->second)) it->second = i18n::FormatDate(m.Lang, *t);
  }
  data["common_name"] = m.Ev.CommonName;
  data["trigger"] = m.Ev.Trigger;
  data["trigger_label"] = m.TriggerLabel;
  data["subject"] = m.Title;
  data["message"] = m.Body();
  data["detail"] = m.Ev.Detail;
  data["link"] = m.Link;
  data["severity"] = m.Severity;
  return data;
}

std::string renderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& data) {
  auto t = texttmpl::Template::Parse(kTemplateName, tmpl);
  if (!t) return std::string(tmpl);
  auto out = t->Execute(data, texttmpl::MissingKey::Empty);
  if (!out) return std::string(tmpl);
  return std::move(*out);
}

Result<void> CheckTemplate(std::string_view tmpl) {
  if (tmpl.empty()) return Ok();
  auto t = texttmpl::Template::Parse(kTemplateName, tmpl);
  if (!t) return std::move(t).error();
  return Ok();
}

std::string deployLabel(std::string_view lang, std::string_view type) {
  std::string key = "deploy." + std::string(type) + ".label";
  // Lookup falls back to the English catalogue by itself.
  if (auto text = i18n::Lookup(lang, key)) return std::string(*text);
  static const std::vector<deploy::DeployerInfo> kCatalog = deploy::Catalog();
  for (const auto& info : kCatalog) {
    if (info.Type == type) return info.Label;
  }
  return std::string(type);
}

}  // namespace quorvane::notify
