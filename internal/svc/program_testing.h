#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "svc/runner.h"

namespace quorvane::svc {

// A program that records its start and stop, can fail its start, and can
// act at start (raise a signal, say).
class TestProgram final : public Program {
 public:
  Result<void> Start() override {
    started = true;
    if (start_error) return *start_error;
    if (at_start) at_start();
    return Ok();
  }
  Result<void> Stop() override {
    stopped = true;
    return Ok();
  }

  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::optional<Error> start_error;
  std::function<void()> at_start;
};

}  // namespace quorvane::svc
