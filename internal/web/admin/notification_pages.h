#pragma once

// The notification channels' page and forms, their test messages, and the
// public address that PRTG polls.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane {
namespace crypto {
class Cipher;
}
namespace notify {
class Dispatcher;
}
namespace store {
struct NotificationChannel;
}
namespace web::views {
struct TargetForm;
}
}  // namespace quorvane

namespace quorvane::web {

struct storedChannel;
struct targetRead;

// The services it calls are borrowed. Thread-safe.
class NotificationPages final : public core::Wing {
 public:
  // cipher seals the channels' configurations and notifier sends and pulls;
  // without either no channel can be edited, tested or pulled. not_found is
  // the web port's answer to a path no route takes (absent: the plain 404).
  NotificationPages(core::Deps& deps, crypto::Cipher* cipher, notify::Dispatcher* notifier,
                    httpd::Handler not_found);

  void handlePRTGPull(httpd::Request& r, httpd::Response& w);
  void handleNotificationsPage(httpd::Request& r, httpd::Response& w);
  void handleSaveChannelForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteChannelForm(httpd::Request& r, httpd::Response& w);
  void handleTestTarget(httpd::Request& r, httpd::Response& w);
  void handleTelegramChats(httpd::Request& r, httpd::Response& w);

 private:
  // Each needs the channel and rule repositories, the cipher and the dispatcher.
  bool notificationsReady() const;
  // The page around form, with the channel list; answers 500 itself when the
  // list cannot be read.
  void renderNotifications(httpd::Response& w, httpd::Request& r, const views::TargetForm& form, int status);
  // The form of stored channel id (the blank form for an empty or unknown
  // ID); nullopt when an error answer has been written.
  std::optional<views::TargetForm> loadTargetForm(httpd::Response& w, httpd::Request& r, std::string_view id);
  // Fails when id names no channel, on a store error or an undecodable
  // configuration; an empty id gives neither channel nor error.
  Result<storedChannel> storedTarget(const base::Context& ctx, std::string_view id) const;
  // Creates or updates the channel (stored, or a new one when null) and
  // replaces its rules; sets read.Form.ID.
  Result<void> saveTarget(const base::Context& ctx, const store::NotificationChannel* stored, targetRead& read);

  crypto::Cipher* cipher_ = nullptr;
  notify::Dispatcher* notifier_ = nullptr;
  httpd::Handler notFound_;
};

}  // namespace quorvane::web
