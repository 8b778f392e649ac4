#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "notify/event.h"

namespace quorvane::notify {

struct Fact {
  std::string Label;
  std::string Value;
};

// One event rendered for one channel: the same for every channel type; the
// senders only lay it out for their medium.
struct Message {
  Event Ev;
  std::string Lang;  // "de" or "en"
  base::Time Time;
  std::string Severity;  // "ok", "info", "warning" or "error"
  std::string Title;
  std::string Text;
  std::vector<Fact> Facts;
  std::string Detail;
  bool Custom = false;  // Text comes from the operator's body template
  std::string Link;
  std::string OpenLabel;
  std::string TriggerLabel;

  // The plain-text form: text, facts, detail and link line.
  std::string Body() const;
};

// Nil for an empty or valid template, otherwise the parse error.
Result<void> CheckTemplate(std::string_view tmpl);

}  // namespace quorvane::notify
