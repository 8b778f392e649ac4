#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::logging {

// Levels with the numeric values records carry.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn"/"warning", "error" (trimmed, any case); anything else is info.
Level ParseLevel(std::string_view name);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

enum class Format { Text, JSON };
// "json" in any case gives JSON; anything else text.
Format ParseFormat(std::string_view name);

// The value of one attribute.
class Value {
 public:
  using Kind = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds, base::Time>;
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}  // NOLINT(google-explicit-constructor)
  Value(const Error& e) : v_(e.Message()) {}  // NOLINT(google-explicit-constructor)
  Value(base::Time t) : v_(t) {}  // NOLINT(google-explicit-constructor)
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  const Kind& Get() const { return v_; }

 private:
  Kind v_;
};

// One key-value attribute of a record: {"addr", ":8443"}.
struct Attr {
  std::string Key;
  Value Val;
};

// Receives whole records, one line at a time (the line ends with "\n").
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor (standard error by default); does not own it.
class FDWriter final : public Writer {
 public:
  explicit FDWriter(int fd = 2) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// Appends to a file it owns, created owner-only.
class FileWriter final : public Writer {
 public:
  static Result<std::shared_ptr<FileWriter>> Open(const std::string& path);
  ~FileWriter() override;
  void Write(std::string_view line) override;

 private:
  explicit FileWriter(int fd) : fd_(fd) {}
  int fd_;
};

// The log of a program run by the service manager, which gives it no
// standard error to write to: "service.log" in dataDir (or "."), opened for
// appending; the folder is created 0700 and the file 0600 when missing.
Result<std::shared_ptr<Writer>> OpenServiceLog(std::string_view dataDir);

// A writer whose target can be switched at run time (the console moves the
// log between standard output and a file). Thread-safe.
class SwitchableWriter final : public Writer {
 public:
  explicit SwitchableWriter(std::shared_ptr<Writer> target);
  void Set(std::shared_ptr<Writer> target);
  void Write(std::string_view line) override;

 private:
  base::Mutex mu_;
  std::shared_ptr<Writer> target_ QV_GUARDED_BY(mu_);
};

// Keeps the last Capacity lines in memory, for the console's log view.
class LineBuffer final : public Writer {
 public:
  static constexpr std::size_t kDefaultCapacity = 500;
  explicit LineBuffer(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  void Write(std::string_view line) override;
  // The kept lines, oldest first, without their line ends.
  std::vector<std::string> Lines() const;

 private:
  std::size_t capacity_;
  mutable base::Mutex mu_;
  std::deque<std::string> lines_ QV_GUARDED_BY(mu_);
};

// Writes each record to every writer in turn.
class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  void Write(std::string_view line) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// A structured logger: a fixed lower-case message plus attributes. Safe for
// concurrent use; its writer receives whole records one at a time.
class Logger {
 public:
  Logger(Level level, Format format, std::shared_ptr<Writer> writer, const base::Clock& clock = base::RealClock::Get());

  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // A logger that adds attrs to every record, ahead of the record's own.
  Logger With(std::initializer_list<Attr> attrs) const;

  // The record line for these values, as written (exposed for tests).
  std::string FormatRecord(base::Time when, Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

 private:
  Level level_;
  Format format_;
  std::shared_ptr<Writer> writer_;
  const base::Clock* clock_;
  std::vector<Attr> with_;
  std::shared_ptr<base::Mutex> mu_;
};

// Builds a logger from the configuration's level and format names; a null
// writer means standard error.
std::shared_ptr<Logger> New(std::string_view level, std::string_view format, std::shared_ptr<Writer> writer = nullptr);

}  // namespace quorvane::logging
