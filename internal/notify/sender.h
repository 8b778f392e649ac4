#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "notify/message.h"
#include "store/channel_repo.h"

namespace quorvane::notify {

// A channel's decoded configuration: text values by key (an absent key reads as empty).
using Config = std::map<std::string, std::string>;

// One rendered message for one channel.
struct Delivery {
  const store::NotificationChannel& Channel;
  const Config& Cfg;
  const Message& Msg;
};

// Delivers messages of one channel type. Called from the dispatcher's
// delivery workers and from SendTest, possibly for several channels at once;
// implementations must be thread-safe and end promptly when ctx ends.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Result<void> Send(const base::Context& ctx, const Delivery& delivery) const = 0;
};

}  // namespace quorvane::notify
