#pragma once

// The pages on which a user gives or sets a password: the sign-in and
// first-run documents (stand-alone, before any session) and the password
// page inside the frame.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// The first-run page's one input.
struct SetupData {
  bool Local = false;     // the request comes from this computer
  std::string URL;        // the local address of the setup page
  std::string User;       // the local administrator's name
  std::string Token;      // the setup token the form sends back
  std::int64_t MinLen = 8;
  std::string ErrKey;     // catalogue key of the failure, empty for none
};

// The whole sign-in document. An empty text switches its part off; a
// setup address replaces the form with the setup notice. The form carries
// csrf_token, the token of the sign-in cookie.
html::Component Login(const base::Context& ctx, std::string setup_url, std::string err_key,
                      std::string first_run_user, std::string default_password_url, std::string csrf_token);
// The whole first-run document: the form for a local visitor, else only the
// local address.
html::Component Setup(const base::Context& ctx, SetupData data);
// The notice that sends a visitor from another computer to address.
html::Component setupElsewhere(const base::Context& ctx, std::string address);
// The text of the record's error key: "pw.err.short" gets MinLen, every
// other key is looked up without arguments.
std::string setupError(const base::Context& ctx, const SetupData& data);
std::string passwordError(const base::Context& ctx, const PasswordData& data);
// The password page inside the frame, titled "Change password".
html::Component PasswordPage(const base::Context& ctx, User user, PasswordData data);

}  // namespace quorvane::web::views
