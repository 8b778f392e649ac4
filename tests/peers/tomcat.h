#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct TomcatOptions {
  // "p12" or "jks": the keystore server.xml names, with its type.
  std::string Format = "p12";
  std::string Password = "changeit";
  // certificateKeyAlias; empty: none, Tomcat takes the first key entry.
  std::string Alias = "tomcat";
};

// tomcat10 (CATALINA_HOME /usr/share/tomcat10, OpenJDK 17) with a private
// CATALINA_BASE in its folder: one HTTPS connector on 127.0.0.1 whose
// Certificate element names Keystore(). Nothing runs until Restart: the
// keystore is the test's to write first. Restart stops a running Tomcat and
// starts it again; Tomcat exits at once when the keystore does not load
// (EXIT_ON_INIT_FAILURE), and Restart then fails. The JVM is stopped on
// destruction.
class Tomcat final : public Peer {
 public:
  static Result<std::unique_ptr<Tomcat>> Prepare(const TomcatOptions& options);
  ~Tomcat() override;

  int HTTPSPort() const { return https_port_; }
  std::filesystem::path Keystore() const;
  std::filesystem::path ServerXML() const;
  // A shell command that restarts Tomcat and returns once HTTPS answers
  // (status 0) or Tomcat has exited (status 1).
  std::string RestartCommand() const;
  Result<void> Restart();

 private:
  Tomcat() : Peer("tomcat") {}
  std::string format_;
  int https_port_ = 0;
};

}  // namespace quorvane::peers
