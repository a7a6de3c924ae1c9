/*
 * Builds the dashboard's small responses. The 500 and 400 answers go through PlainText and so
 * share its headers, while JSON answers set their own content type.
 */
#include "web/answer.h"

#include <fmt/format.h>

#include <utility>

namespace vantrel::web {

Response PlainText(int status, std::string body) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", std::string(kPlainText));
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

Response HttpErr(const Error& err) { return PlainText(500, err.Message() + "\n"); }

Response BadRequest(std::string_view why) {
  return PlainText(400, fmt::format("400 bad request: {}\n", why));
}

Response WriteJson(const json::Value& value) {
  auto text = json::Serialize(value, json::Layout::kCompact);
  // Checked before a response exists, so a failure becomes a plain 500 carrying no part of the
  // JSON.
  if (!text) return HttpErr(text.error());
  Response r;
  r.SetHeader("Content-Type", std::string(kJSON));
  r.body = std::move(*text);
  r.body += '\n';
  return r;
}

HandlerFunc NoStore(HandlerFunc next) {
  return [next = std::move(next)](const Request& req) {
    Response r = next(req);
    // Set after `next` returns, so its error answers carry the header too.
    r.SetHeader("Cache-Control", "no-store");
    return r;
  };
}

}  // namespace vantrel::web
