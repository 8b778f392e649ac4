#pragma once

// Command-line flags of the programs: one flag set per command, with the
// usual conventions of "-name value", "--name=value" and switches.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::cli {

// Returned by Parse for "-h", "-help" and "--help" when the set defines no
// flag of that name; the usage has been printed.
inline constexpr Sentinel ErrHelp{"flag: help requested"};

// The value behind one flag.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the text given on the command line; an error names what is wrong
  // with it (the flag set adds the flag's name).
  virtual Result<void> Set(std::string_view text) = 0;
  // The current value as text, as the usage shows a default.
  virtual std::string String() const = 0;
  // The kind shown in the usage after the flag's name ("string",
  // "duration", "value"); empty for switches.
  virtual std::string_view Kind() const = 0;
  // A switch stands alone ("-v") or takes "=true" or "=false".
  virtual bool IsSwitch() const { return false; }
  // The text form of the kind's zero value; a default equal to it is not
  // shown in the usage.
  virtual std::string ZeroText() const { return ""; }
};

// A named set of flags. Parse reads flags up to the first word that is not
// one (or up to "--") and keeps the rest as Args(). Parse errors are
// printed to the output, followed by the usage, and returned; the set
// never ends the process. Not thread-safe; values bound to a flag must
// outlive the set's parsing.
class FlagSet {
 public:
  // Usage and errors go to output (standard error by default).
  explicit FlagSet(std::string name, std::FILE* output = stderr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  std::FILE* Output() const { return output_; }

  // Binds a flag to *target and sets *target to the default. Defining a
  // name twice is a mistake in the program and aborts.
  void StringVar(std::string* target, std::string_view name, std::string_view value, std::string_view usage);
  void BoolVar(bool* target, std::string_view name, bool value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* target, std::string_view name, std::chrono::nanoseconds value,
                   std::string_view usage);
  // A repeatable list: every occurrence is split at commas, each piece
  // trimmed, empty pieces dropped and the rest appended. Its text form is
  // the list joined with ",".
  void ListVar(std::vector<std::string>* target, std::string_view name, std::string_view usage);
  // A flag of a kind of the caller's own; the set owns the value.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Replaces the usage printed for "-h" and after an error; the default is
  // "Usage of NAME:" followed by PrintDefaults.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Prints the usage (the replaced one, if any).
  void Usage() const;
  // Prints every flag in name order: "  -name kind", then the help text on
  // the next line indented by a tab, with " (default ...)" unless the
  // default is the kind's zero value.
  void PrintDefaults() const;

  // Parses the words (without the program or command name). Fails with
  // ErrHelp, or with "flag provided but not defined: -x", "flag needs an
  // argument: -x", "invalid value ... for flag -x: ...", "invalid boolean
  // value ... for -x: ..." or "bad flag syntax: ...".
  Result<void> Parse(std::span<const std::string> args);
  // The words after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // Calls fn for every flag in name order with its name and its default as
  // text (as PrintDefaults shows it, unquoted).
  void VisitAll(const std::function<void(std::string_view name, std::string_view default_text)>& fn) const;

 private:
  struct Flag {
    std::string Name;
    std::string Usage;
    std::unique_ptr<cli::Value> Value;
    std::string DefValue;
    bool Set = false;
  };
  Flag* Find(std::string_view name);
  std::vector<const Flag*> sorted() const;
  void Define(std::unique_ptr<cli::Value> value, std::string_view name, std::string_view usage);
  Result<bool> ParseOne(std::span<const std::string>& rest);
  Error Fail(std::string message);

  std::string name_;
  std::FILE* output_;
  std::vector<Flag> flags_;
  std::function<void()> usage_;
  std::vector<std::string> args_;
};

}  // namespace quorvane::cli
