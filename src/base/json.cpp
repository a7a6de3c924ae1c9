#include "base/json.h"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

namespace vantrel::json {
namespace {

// Bytes that may start something the library leaves raw but we escape: the three HTML
// characters, and the lead bytes of U+2028 / U+2029 (E2 80 A8 / E2 80 A9) and of U+FFFD
// (EF BF BD, which is also what the library writes in place of invalid UTF-8).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  table['<'] = table['>'] = table['&'] = true;
  table[0xE2] = table[0xEF] = true;
  return table;
}();

bool IsSpecial(char c) { return kSpecial[static_cast<unsigned char>(c)]; }

// The library's output outside of strings is made of structural characters, digits, signs,
// "e", "E", ".", white space and the words true, false and null, so every byte this pass changes
// lies inside a string (a key or a value). There each of them stands for itself, and writing it
// as a \u escape keeps the decoded text the same. The library's output is valid UTF-8 (the
// replace handler sees to that), so a match of the three-byte patterns is always that character
// and never the tail of another one.
std::string EscapeForHtml(std::string text) {
  std::size_t i = 0;
  while (i < text.size() && !IsSpecial(text[i])) ++i;
  if (i == text.size()) return text;

  std::string out;
  out.reserve(text.size() + text.size() / 16 + 16);
  out.append(text, 0, i);
  const std::string_view s = text;
  while (i < s.size()) {
    const std::size_t start = i;
    while (i < s.size() && !IsSpecial(s[i])) ++i;
    out.append(s.substr(start, i - start));
    if (i == s.size()) break;

    const std::string_view rest = s.substr(i);
    if (rest[0] == '<') {
      out += "\\u003c";
      i += 1;
    } else if (rest[0] == '>') {
      out += "\\u003e";
      i += 1;
    } else if (rest[0] == '&') {
      out += "\\u0026";
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\u2028";
      i += 3;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\u2029";
      i += 3;
    } else if (rest.starts_with("\xEF\xBF\xBD")) {
      out += "\\ufffd";
      i += 3;
    } else {
      out += rest[0];
      i += 1;
    }
  }
  return out;
}

}  // namespace

void Append(Value& object, std::string_view key, Value value) {
  if (object.is_null()) object = Value::object();
  // ordered_map is a vector of pairs; appending directly skips the linear key search that
  // operator[] and emplace do.
  auto& fields = object.get_ref<Value::object_t&>();
  fields.Container::emplace_back(std::string(key), std::move(value));
}

void AppendIfNotEmpty(Value& object, std::string_view key, std::string_view text) {
  if (!text.empty()) Append(object, key, Value(text));
}

Result<std::string> Serialize(const Value& value, Layout layout) {
  std::string text;
  try {
    text = value.dump(layout == Layout::kIndented ? 2 : -1, ' ', /*ensure_ascii=*/false,
                      Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(MakeError("serialize JSON: {}", e.what()));
  }
  return EscapeForHtml(std::move(text));
}

}  // namespace vantrel::json
