#pragma once

// Shared by settings.cpp and the package's tests only.

#include <string>

#include "config/keys_internal.h"

namespace quorvane::config {

// A value as the form shows it: true/false, decimal, a list joined by ", ".
std::string renderForm(const Value& v);
// A value as the file holds it: bare booleans and integers, flow lists,
// double-quoted texts.
std::string renderYAML(const Value& v);
// The page's own rules on a whole configuration; the first failure.
Result<void> checkSettings(const Config& cfg);

}  // namespace quorvane::config
