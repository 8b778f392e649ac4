#pragma once

// What readers and writers of Java keystores share.

#include <string>
#include <string_view>

namespace quorvane::deploy {

// The keystore password the JDK documents as its default, which Tomcat
// assumes when a connector names a keystore without one. Only ever used to
// open stores other products wrote.
inline constexpr std::string_view kJDKDefaultKeystorePassword = "changeit";

// A password as a JKS keystore's digest and key protector take it: its
// UTF-16 code units, big-endian.
std::string JKSPasswordBytes(std::string_view password);

}  // namespace quorvane::deploy
