#pragma once

#include <string>
#include <string_view>

namespace quorvane::version {

// "v1.0.15.195+c74531c": major, minor, patch, build and the short revision.
extern const char* const Version;
// The short source revision (seven hexadecimal digits).
extern const char* const Commit;
// The build time, RFC 3339 in UTC.
extern const char* const Date;

// The short display form: "v1.0.15.195+c74531c" gives "v1.0.15-c74531c",
// "v1.0.15.195" gives "v1.0.15-195". Any other form comes back unchanged.
std::string Display(std::string_view version);

// The words of the system and processor this program was built for, as
// release feeds name them ("linux", "amd64").
std::string_view OS();
std::string_view Arch();

// One line describing the build: version, revision, date, system,
// architecture and the compiler it was built with.
std::string Info();

}  // namespace quorvane::version
