#include "logging/logging.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

#include "base/wintext.h"
#else
#include <unistd.h>
#endif

#include "base/ctime.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::logging {

Level ParseLevel(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n == "debug") return Level::Debug;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Format ParseFormat(std::string_view name) {
  return base::EqualFoldASCII(base::TrimSpace(name), "json") ? Format::JSON : Format::Text;
}

namespace {

#ifdef _WIN32
// The C runtime's descriptors, with names as UTF-16 and no text-mode line
// ending translation.
long long writeSome(int fd, std::string_view bytes) {
  return ::_write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1U << 30)));
}
int openAppend(const std::string& path) {
  auto wide = base::WideFromUtf8(path);
  if (!wide) {
    errno = EINVAL;
    return -1;
  }
  return ::_wopen(wide->c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
void closeFD(int fd) { ::_close(fd); }
#else
long long writeSome(int fd, std::string_view bytes) { return ::write(fd, bytes.data(), bytes.size()); }
int openAppend(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }
void closeFD(int fd) { ::close(fd); }
#endif

}  // namespace

void FDWriter::Write(std::string_view line) {
  while (!line.empty()) {
    long long n = writeSome(fd_, line);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<std::shared_ptr<FileWriter>> FileWriter::Open(const std::string& path) {
  int fd = openAppend(path);
  if (fd < 0) return Error("open log file " + base::Quote(path) + ": " + base::ErrnoText(errno));
  return std::shared_ptr<FileWriter>(new FileWriter(fd));
}

FileWriter::~FileWriter() { closeFD(fd_); }

Result<std::shared_ptr<Writer>> OpenServiceLog(std::string_view dataDir) {
  const std::filesystem::path dir = dataDir.empty() ? std::filesystem::path(".") : base::PathFromUTF8(dataDir);
  if (auto made = base::MakeFolders(dir); !made) {
    return Wrap("create data dir for the service log", std::move(made).error());
  }
  const std::string path = base::UTF8Of(dir / "service.log");
  auto file = FileWriter::Open(path);
  if (!file) return Wrap("open service log " + base::Quote(path), std::move(file).error());
  return std::shared_ptr<Writer>(std::move(*file));
}

void FileWriter::Write(std::string_view line) { FDWriter(fd_).Write(line); }

SwitchableWriter::SwitchableWriter(std::shared_ptr<Writer> target) : target_(std::move(target)) {}

void SwitchableWriter::Set(std::shared_ptr<Writer> target) {
  base::MutexLock lock(mu_);
  target_ = std::move(target);
}

void SwitchableWriter::Write(std::string_view line) {
  std::shared_ptr<Writer> target;
  {
    base::MutexLock lock(mu_);
    target = target_;
  }
  if (target) target->Write(line);
}

void LineBuffer::Write(std::string_view line) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  base::MutexLock lock(mu_);
  lines_.emplace_back(line);
  while (lines_.size() > capacity_) lines_.pop_front();
}

std::vector<std::string> LineBuffer::Lines() const {
  base::MutexLock lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void TeeWriter::Write(std::string_view line) {
  for (const auto& w : writers_) w->Write(line);
}

namespace {

// Local time with milliseconds and the zone offset ("Z" in UTC).
std::string FormatLogTime(base::Time t, bool nanos) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  long off = base::LocalFields(tt, tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos) {
    if (frac != 0) {
      std::string f = fmt::format("{:09d}", frac);
      while (f.ends_with('0')) f.pop_back();
      out += "." + f;
    }
  } else {
    out += fmt::format(".{:03d}", frac / 1000000);
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto d = base::DecodeUTF8(s);
    if (!d) return true;
    char32_t r = d->Rune;
    if (r == '=' || r == '"' || r == ' ' || r < 0x21 || r == 0x7F || (r >= 0x80 && r <= 0xA0)) return true;
    s.remove_prefix(d->Size);
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

void AppendJSONString(std::string& out, std::string_view s) { base::AppendJSONString(out, s); }

std::string NumberText(double d) {
  if (std::isnan(d) || std::isinf(d)) return fmt::format("\"{}\"", d);
  return fmt::format("{}", d);
}

}  // namespace

Logger::Logger(Level level, Format format, std::shared_ptr<Writer> writer, const base::Clock& clock)
    : level_(level),
      format_(format),
      writer_(writer ? std::move(writer) : std::make_shared<FDWriter>(2)),
      clock_(&clock),
      mu_(std::make_shared<base::Mutex>()) {}

std::string Logger::FormatRecord(base::Time when, Level level, std::string_view msg,
                                 const std::vector<Attr>& attrs) const {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 24);
  bool json = format_ == Format::JSON;
  if (json) {
    out += "{\"time\":";
    AppendJSONString(out, FormatLogTime(when, true));
    out += ",\"level\":\"";
    out += LevelName(level);
    out += "\",\"msg\":";
    AppendJSONString(out, msg);
  } else {
    out += "time=" + FormatLogTime(when, false) + " level=";
    out += LevelName(level);
    out += " msg=";
    AppendTextValue(out, msg);
  }
  for (const auto& a : attrs) {
    if (json) {
      out += ',';
      AppendJSONString(out, a.Key);
      out += ':';
    } else {
      out += ' ';
      AppendTextValue(out, a.Key);
      out += '=';
    }
    struct Visitor {
      std::string& out;
      bool json;
      void operator()(const std::string& s) const { json ? AppendJSONString(out, s) : AppendTextValue(out, s); }
      void operator()(std::int64_t i) const { out += std::to_string(i); }
      void operator()(std::uint64_t i) const { out += std::to_string(i); }
      void operator()(double d) const { out += NumberText(d); }
      void operator()(bool b) const { out += b ? "true" : "false"; }
      void operator()(std::chrono::nanoseconds d) const {
        if (json) {
          out += std::to_string(d.count());
        } else {
          AppendTextValue(out, base::FormatDuration(d));
        }
      }
      void operator()(base::Time t) const {
        std::string s = FormatLogTime(t, true);
        json ? AppendJSONString(out, s) : AppendTextValue(out, s);
      }
    };
    std::visit(Visitor{out, json}, a.Val.Get());
  }
  out += json ? "}\n" : "\n";
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::vector<Attr> all = with_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = FormatRecord(clock_->Now(), level, msg, all);
  base::MutexLock lock(*mu_);
  writer_->Write(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

std::shared_ptr<Logger> New(std::string_view level, std::string_view format, std::shared_ptr<Writer> writer) {
  return std::make_shared<Logger>(ParseLevel(level), ParseFormat(format), std::move(writer));
}

}  // namespace quorvane::logging
