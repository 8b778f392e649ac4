#include "cli/flags.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"

namespace quorvane::cli {
namespace {

class stringValue final : public Value {
 public:
  explicit stringValue(std::string* target) : target_(target) {}
  Result<void> Set(std::string_view text) override {
    *target_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *target_; }
  std::string_view Kind() const override { return "string"; }

 private:
  std::string* target_;
};

class boolValue final : public Value {
 public:
  explicit boolValue(bool* target) : target_(target) {}
  Result<void> Set(std::string_view text) override {
    if (text == "true") {
      *target_ = true;
    } else if (text == "false") {
      *target_ = false;
    } else {
      return Error("use true or false");
    }
    return Ok();
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string_view Kind() const override { return ""; }
  bool IsSwitch() const override { return true; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* target_;
};

class durationValue final : public Value {
 public:
  explicit durationValue(std::chrono::nanoseconds* target) : target_(target) {}
  Result<void> Set(std::string_view text) override {
    QV_ASSIGN_OR_RETURN(*target_, base::ParseDuration(text));
    return Ok();
  }
  std::string String() const override { return base::FormatDuration(*target_); }
  std::string_view Kind() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* target_;
};

class listValue final : public Value {
 public:
  explicit listValue(std::vector<std::string>* target) : target_(target) {}
  Result<void> Set(std::string_view text) override {
    for (auto piece : base::Split(text, ",")) {
      piece = base::TrimSpace(piece);
      if (!piece.empty()) target_->emplace_back(piece);
    }
    return Ok();
  }
  std::string String() const override { return base::Join(*target_, ","); }
  std::string_view Kind() const override { return "value"; }

 private:
  std::vector<std::string>* target_;
};

void Print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

FlagSet::FlagSet(std::string name, std::FILE* output) : name_(std::move(name)), output_(output) {}

void FlagSet::Define(std::unique_ptr<cli::Value> value, std::string_view name, std::string_view usage) {
  QV_CHECK(Find(name) == nullptr, "each flag of a set is defined once, by the program itself");
  Flag f;
  f.Name = std::string(name);
  f.Usage = std::string(usage);
  f.DefValue = value->String();
  f.Value = std::move(value);
  flags_.push_back(std::move(f));
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string_view value, std::string_view usage) {
  *target = std::string(value);
  Define(std::make_unique<stringValue>(target), name, usage);
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool value, std::string_view usage) {
  *target = value;
  Define(std::make_unique<boolValue>(target), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string_view name, std::chrono::nanoseconds value,
                          std::string_view usage) {
  *target = value;
  Define(std::make_unique<durationValue>(target), name, usage);
}

void FlagSet::ListVar(std::vector<std::string>* target, std::string_view name, std::string_view usage) {
  target->clear();
  Define(std::make_unique<listValue>(target), name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Define(std::move(value), name, usage);
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.Name == name) return f.Set;
  }
  return false;
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Print(output_, fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

std::vector<const FlagSet::Flag*> FlagSet::sorted() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return sorted;
}

void FlagSet::VisitAll(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const Flag* f : sorted()) fn(f->Name, f->DefValue);
}

namespace {

// A word of the help in backquotes names the flag's value: the help shows it
// without the quotes, and the flag's line shows it in place of the kind.
std::pair<std::string, std::string> unquoteUsage(std::string usage, std::string_view kind) {
  const auto open = usage.find('`');
  const auto close = open == std::string::npos ? std::string::npos : usage.find('`', open + 1);
  if (close == std::string::npos) return {std::string(kind), std::move(usage)};
  std::string name = usage.substr(open + 1, close - open - 1);
  usage.erase(close, 1);
  usage.erase(open, 1);
  return {std::move(name), std::move(usage)};
}

}  // namespace

void FlagSet::PrintDefaults() const {
  const std::vector<const Flag*> sorted = this->sorted();
  std::string out;
  for (const Flag* f : sorted) {
    auto [name, usage] = unquoteUsage(f->Usage, f->Value->Kind());
    std::string line = "  -" + f->Name;
    if (!name.empty()) line += " " + name;
    // A one-letter switch keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (std::size_t at = usage.find('\n'); at != std::string::npos; at = usage.find('\n', at + 6)) {
      usage.replace(at, 1, "\n    \t");
    }
    line += usage;
    if (f->DefValue != f->Value->ZeroText()) {
      line += f->Value->Kind() == "string" ? " (default " + base::Quote(f->DefValue) + ")"
                                           : " (default " + f->DefValue + ")";
    }
    out += line + "\n";
  }
  Print(output_, out);
}

Error FlagSet::Fail(std::string message) {
  Print(output_, message + "\n");
  Usage();
  return Error(std::move(message));
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  args_.clear();
  std::span<const std::string> rest = args;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, ParseOne(rest));
    if (!more) break;
  }
  args_.assign(rest.begin(), rest.end());
  return Ok();
}

// Reads one flag from the front of rest; false when the flags have ended.
Result<bool> FlagSet::ParseOne(std::span<const std::string>& rest) {
  if (rest.empty()) return false;
  const std::string& word = rest.front();
  if (word.size() < 2 || word[0] != '-') return false;
  std::size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the flags and is dropped
      rest = rest.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(word).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + word);
  rest = rest.subspan(1);

  bool has_value = false;
  std::string_view value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  Flag* flag = Find(name);
  if (flag == nullptr) {
    if (name == "help" || name == "h") {
      Usage();
      return Error(ErrHelp);
    }
    return Fail("flag provided but not defined: -" + std::string(name));
  }

  if (flag->Value->IsSwitch()) {
    if (auto set = flag->Value->Set(has_value ? value : "true"); !set) {
      return Fail("invalid boolean value " + base::Quote(value) + " for -" + std::string(name) + ": " +
                  set.error().Message());
    }
  } else {
    if (!has_value) {
      if (rest.empty()) return Fail("flag needs an argument: -" + std::string(name));
      value = rest.front();
      rest = rest.subspan(1);
    }
    if (auto set = flag->Value->Set(value); !set) {
      return Fail("invalid value " + base::Quote(value) + " for flag -" + std::string(name) + ": " +
                  set.error().Message());
    }
  }
  flag->Set = true;
  return true;
}

}  // namespace quorvane::cli
