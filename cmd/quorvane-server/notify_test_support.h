#pragma once

// A real notification dispatcher over a database in a temporary folder,
// whose channels record the events they are sent.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "base/wait_testing.h"
#include "crypto/cipher.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/channel_repo.h"
#include "store/db.h"
#include "store/rule_repo.h"
#include "store/settings_repo.h"

namespace quorvane::servercmd::testing {

struct recorded {
  std::string channel;
  notify::Event ev;
};

class recordingSender final : public notify::Sender {
 public:
  Result<void> Send(const base::Context&, const notify::Delivery& d) const override {
    std::lock_guard lock(mu_);
    sent_.push_back({d.Channel.Name, d.Msg.Ev});
    return Ok();
  }
  // Everything sent so far, and forgets it.
  std::vector<recorded> Take() const {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<recorded> sent_;
};

class notifyFixture {
 public:
  notifyFixture()
      : dir_(*base::TempDir::Make("serve-notify")),
        db_(*store::DB::Open("sqlite", (dir_.Path() / "quorvane.db").string())),
        cipher_(*crypto::NewCipher(base::Secret(std::string(32, 'k')))),
        channels_(db_),
        rules_(db_),
        agents_(db_),
        settings_(db_),
        audit_(db_),
        logLines_(std::make_shared<logging::LineBuffer>(200)),
        logger_(logging::New("debug", "text", logLines_)) {
    QV_CHECK(db_.Migrate(base::Context::Background()).has_value(), "a fresh database migrates");
    // No duplicate window: every event a test makes is delivered.
    dispatcher_.emplace(&channels_, &rules_, cipher_, logger_, notify::DispatcherOptions{.Window = base::Duration{0}});
    dispatcher_->SetSender("record", sender_);
  }
  ~notifyFixture() { dispatcher_->Stop(); }

  // A channel that hears of these triggers.
  void AddChannel(std::string name, const std::vector<std::string>& triggers) {
    store::NotificationChannel ch;
    ch.Name = std::move(name);
    ch.Type = "record";
    ch.Enabled = true;
    ch.ConfigEnc = *dispatcher_->EncodeConfig({{"language", "en"}});
    ASSERT_TRUE(channels_.Create(ctx(), ch));
    ASSERT_TRUE(rules_.ReplaceForChannel(ctx(), ch.ID, triggers));
  }

  // What was delivered since the last call, once the queues are idle.
  std::vector<recorded> Delivered() {
    EXPECT_TRUE(dispatcher_->WaitIdleForTest(base::testing::kWaitLimit)) << "the dispatcher delivers its queue";
    return sender_->Take();
  }

  bool Logged(std::string_view part) const {
    for (const auto& line : logLines_->Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static base::Context ctx() { return base::Context::Background(); }
  notify::Dispatcher* dispatcher() { return &*dispatcher_; }
  store::DB& db() { return db_; }
  store::AgentRepo& agents() { return agents_; }
  store::SettingsRepo& settings() { return settings_; }
  store::AuditRepo& audit() { return audit_; }
  const std::shared_ptr<logging::Logger>& logger() const { return logger_; }

 private:
  base::TempDir dir_;
  store::DB db_;
  crypto::Cipher cipher_;
  store::ChannelRepo channels_;
  store::RuleRepo rules_;
  store::AgentRepo agents_;
  store::SettingsRepo settings_;
  store::AuditRepo audit_;
  std::shared_ptr<logging::LineBuffer> logLines_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<recordingSender> sender_ = std::make_shared<recordingSender>();
  std::optional<notify::Dispatcher> dispatcher_;
};

}  // namespace quorvane::servercmd::testing
