#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "i18n/format.h"

namespace quorvane::i18n {

// One stored message: a catalogue key with its arguments already in text
// form. An empty key is a literal message whose words are the arguments.
struct Msg {
  std::string Key;
  std::vector<std::string> Args;

  std::string In(std::string_view lang) const;
  std::string String() const { return In("en"); }
  bool Known() const;
  bool operator==(const Msg&) const = default;
};

// A list of stored messages, the form kept in tables and agent results.
class Text {
 public:
  Text() = default;
  explicit Text(std::vector<Msg> msgs) : msgs_(std::move(msgs)) {}

  const std::vector<Msg>& Msgs() const { return msgs_; }
  bool Empty() const { return msgs_.empty(); }

  // The texts joined with "; ".
  std::string In(std::string_view lang) const;
  std::string String() const { return In("en"); }
  bool Known() const;
  // The compact JSON form; "" for the empty list.
  std::string Encode() const;
  // Whether the English rendering equals plain, dates and times matching anything.
  bool Matches(std::string_view plain) const;

  // Appends M(key, args...).
  template <class... A>
  Text Add(std::string_view key, const A&... args) const;
  Text AddMsg(Msg m) const;
  Text AddRaw(std::string_view text) const;

  bool operator==(const Text&) const = default;

 private:
  std::vector<Msg> msgs_;
};

// The Text an encoded form holds; the empty list for empty or unreadable input.
Text DecodeText(std::string_view encoded);

// Converts an argument value to its stored text: an error that is (or wraps
// without adding words) a localisable error becomes a nested message,
// anything else its print form.
std::string ArgText(const Arg& a);

Msg MArgs(std::string_view key, std::span<const Arg> args);
template <class... A>
Msg M(std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return MArgs(key, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return MArgs(key, list);
  }
}
template <class... A>
Text TextOf(std::string_view key, const A&... args) {
  return Text({M(key, args...)});
}
template <class... A>
Text Text::Add(std::string_view key, const A&... args) const {
  return AddMsg(M(key, args...));
}

// The literal message holding text as its only argument.
Msg Raw(std::string_view text);

// Encoded arguments: a nested message, a date, a date with time, alternatives.
template <class... A>
std::string MsgArg(std::string_view key, const A&... args) {
  return std::string("\0m:", 3) + TextOf(key, args...).Encode();
}
std::string DateArg(base::Time t);
std::string TimeArg(base::Time t);
std::string OrList(const std::vector<std::string>& alternatives);

// Localisable errors. The error's text is its English rendering; other
// languages come from ErrorIn.
Error EArgs(std::string_view key, std::vector<Arg> args);
Error WrapArgs(Error cause, std::string_view key, std::vector<Arg> args);
template <class... A>
Error E(std::string_view key, const A&... args) {
  return EArgs(key, std::vector<Arg>{Arg(args)...});
}
template <class... A>
Error Wrap(Error cause, std::string_view key, const A&... args) {
  return WrapArgs(std::move(cause), key, std::vector<Arg>{Arg(args)...});
}

// The localisable part of an error node, when it has one.
struct LocalizedError final : LocalizedPart {
  std::string Key;
  std::vector<Arg> Args;
  bool HasCause = false;
};
const LocalizedError* AsLocalized(const Error& e);

// The first error in e's chain that is localisable, or nullptr.
const Error* FirstLocalized(const Error& e);

// The text of a localisable error node in lang.
std::string ErrorNodeIn(const Error& e, std::string_view lang);
// The stored form of a localisable error node: one Msg.
Text ErrorNodeText(const Error& e);

// Any error's text in lang, keeping the outer English context words.
std::string ErrorIn(std::string_view lang, const Error& e);
std::string ErrorIn(std::string_view lang, const Error* e);
// The stored form of the first localisable error in the chain, or the empty list.
Text ErrorText(const Error& e);

// The text to show for a stored message: its rendering in lang when the
// encoded form still matches the stored English text, else the stored text.
std::string Localize(std::string_view lang, std::string_view encoded, std::string_view stored);
// The rendering of an encoded Text in lang, or the stored text when it is no
// known encoded message.
std::string LocalizeStored(std::string_view lang, std::string_view stored);

}  // namespace quorvane::i18n
