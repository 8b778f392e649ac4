#pragma once

// The notification channel form as the handlers read and write it: which
// input becomes which configuration key, the checks before a save or a
// test, and the stored channel the form edits. Included by the channel
// handlers of package web and their tests only.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/channel_repo.h"
#include "web/views/notify.h"

namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

// A channel configuration: key to text value, as the dispatcher seals it.
using channelConfig = std::map<std::string, std::string>;

// How a configuration key is edited: as plain text, as a secret that is
// never shown, as an address that may carry a secret (shown masked), or as a
// switch stored as "true".
enum class fieldKind { Text, Secret, Address, Switch };

struct channelField {
  std::string_view Type;
  std::string_view Key;
  fieldKind Kind;
  // The value of a blank form; "" for none. The PRTG pull key is made anew.
  std::string_view NewValue;
};

// Every editable key of every channel type, type by type. The form input of
// a key is named "type.key".
std::span<const channelField> fieldKinds();
// The keys of one type, in table order; empty for an unknown type.
std::vector<channelField> fieldsOf(std::string_view type);
// "type.key".
std::string inputName(const channelField& f);

// The form of a new channel for this request.
views::TargetForm newTargetForm(const httpd::Request& r);
// Values, Stored and Masks of form from a stored configuration (form.Type
// names the type).
void fillTargetValues(views::TargetForm& form, const channelConfig& cfg);

// The posted channel form as a browser sends it: UTF-8 throughout, and a
// name of at most 80 characters without control characters. The body must
// be parsed already.
bool channelFormReadable(const httpd::Request& r);

// The posted channel form: what the form shows again, the configuration to
// seal, the triggers of its rules, and why it may not be saved or tested.
struct targetRead {
  views::TargetForm Form;
  channelConfig Config;
  std::vector<std::string> Triggers;
  std::optional<Error> Err;
};
// Reads the posted form of a channel of type over its stored configuration
// (empty for a new channel). The body must be parsed already. Typed secrets
// go into Config only, never into Form.
targetRead readTargetForm(const httpd::Request& r, std::string_view id, std::string_view type,
                          const channelConfig& stored);
// The checks before saving or testing, in a fixed order; the first failure
// is a localisable error.
Result<void> validateTarget(std::string_view type, const channelConfig& cfg);

// scheme://host[:port]/… for an address with a host, else "…".
std::string maskAddress(std::string_view address);
// The request came over TLS, or a proxy says so in X-Forwarded-Proto.
bool requestIsTLS(const httpd::Request& r);

// The stored secrets a test may use: the mail password only while the
// form names the stored server, port and user, the webhook secret and
// header value only while it names the stored address. Removes from cfg
// (the read form) the stored secrets that the form did not type and
// whose address changed.
void withholdMovedSecrets(const httpd::Request& r, std::string_view type, const channelConfig& stored,
                          channelConfig& cfg);

// The words for a failed test or lookup in ctx's language: a localisable
// error's own text, else the delivery hint's text with the error as
// detail, else the general failure text with the error as detail.
std::pair<std::string, std::string> explainSendError(const base::Context& ctx, const Error& err);

// A stored channel with its decoded configuration; neither for an empty ID.
struct storedChannel {
  std::optional<store::NotificationChannel> Channel;
  channelConfig Config;
};

}  // namespace quorvane::web
