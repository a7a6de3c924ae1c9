// The plain answers the dashboard's routes are made of: a line of text, an error, a bad
// parameter, a JSON value, and the no-store mark of every data answer.
#ifndef VANTREL_WEB_ANSWER_H_
#define VANTREL_WEB_ANSWER_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "web/http_server.h"

namespace vantrel::web {

inline constexpr std::string_view kJSON = "application/json";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// `body` as plain UTF-8 text with `status`, never sniffed as anything else.
Response PlainText(int status, std::string body);

// The 500 answer: the error's message and a newline, nothing of what was prepared before.
Response HttpErr(const Error& err);

// 400 with "400 bad request: <why>" and a newline.
Response BadRequest(std::string_view why);

// The value as compact JSON and a newline (500 when it cannot be serialised).
Response WriteJson(const json::Value& value);

// The inventory is private: every answer of `next` carries Cache-Control: no-store, so no
// cache on the way or on disk keeps a copy of a data answer.
HandlerFunc NoStore(HandlerFunc next);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_ANSWER_H_
