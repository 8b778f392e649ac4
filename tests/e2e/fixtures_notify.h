#pragma once

#include <functional>

#include "httpd/request.h"
#include "httpd/router.h"
#include "web/views/frame.h"

namespace quorvane::e2e {

// The signed-in user of a request, as a full page sees it.
using PageUserFunc = std::function<web::views::User(httpd::Request&)>;

// GET /test/notify/{fixture}: the notifications page with one of the channel
// fixtures ("new", "email", "teams", "telegram", "webhook", "prtg",
// "prtg-push"). POST /notifications/test and POST
// /notifications/telegram/chats: the fragments the form asks for, chosen by
// the posted fields. POST /notifications/channels[/{id}[/delete]]: the save
// and delete forms' addresses, answered as an echo. GET
// /test/notify/last?route=test|chats|save|delete: the fields the last such
// request carried, every value of each, by name.
void AddNotifyRoutes(httpd::Router& router, PageUserFunc user);

}  // namespace quorvane::e2e
