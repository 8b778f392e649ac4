#pragma once

// What readers and writers of Java keystores share.

#include <string>
#include <string_view>

namespace quorvane::deploy {

// The keystore password the JDK documents as its default, which Tomcat
// assumes when a connector names a keystore without one. Only ever used to
// open stores other products wrote.
inline constexpr std::string_view kJDKDefaultKeystorePassword = "changeit";

// The UTF-16 code units of a UTF-8 text, as Java's char[] holds it; bytes
// that are no UTF-8 become U+FFFD.
std::u16string JavaChars(std::string_view text);

// A password as a JKS keystore's digest and key protector take it: its
// UTF-16 code units, big-endian.
std::string JKSPasswordBytes(std::string_view password);

}  // namespace quorvane::deploy
