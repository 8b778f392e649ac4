#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace quorvane {

Error::Error(std::string message) : text_(std::move(message)) {}

Error::Error(const Sentinel& sentinel) : text_(sentinel.Text), tag_(&sentinel) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  text.append(context).append(": ").append(cause.text_);
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->tag_ == &sentinel) return true;
  }
  return false;
}

Error& Error::Tag(const Sentinel& sentinel) & {
  tag_ = &sentinel;
  return *this;
}

Error&& Error::Tag(const Sentinel& sentinel) && {
  tag_ = &sentinel;
  return std::move(*this);
}

Error& Error::SetLocalized(std::shared_ptr<const LocalizedPart> part) & {
  localized_ = std::move(part);
  return *this;
}

Error&& Error::SetLocalized(std::shared_ptr<const LocalizedPart> part) && {
  localized_ = std::move(part);
  return std::move(*this);
}

Error& Error::SetDetail(std::shared_ptr<const ErrorDetail> detail) & {
  detail_ = std::move(detail);
  return *this;
}

Error&& Error::SetDetail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

void CheckFailed(const char* file, int line, const char* cond, const char* why) {
  std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, cond, why);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorvane
