// JSON text as every output of the program writes it: the export documents, the data inside the
// report page and the dashboard's API all go through Serialize.
//
// The rules: object keys in insertion order (Value is an ordered_json); integers in plain
// decimal; texts escaped by the standard JSON rules and, in addition, "<", ">" and "&" written as
// \u003c, \u003e and \u0026 and U+2028 and U+2029 as \u2028 and \u2029, so the text can sit
// inside an HTML script element or be evaluated as JavaScript unchanged; a byte sequence that is
// not valid UTF-8 is written as \ufffd. Two layouts: compact (no white space at all) and indented
// (two spaces per level, one element or key per line, ": " after keys, [] and {} when empty).
#ifndef VANTREL_BASE_JSON_H_
#define VANTREL_BASE_JSON_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::json {

using Value = nlohmann::ordered_json;

enum class Layout { kCompact, kIndented };

// Adds `key` with `value` at the end of `object`, which must be an object or null (null becomes
// an object). REQUIRES: `key` is not in `object` yet; it is not looked up, so building a record
// of n keys costs n appends instead of n searches.
void Append(Value& object, std::string_view key, Value value);

// Adds `key` with the text only when the text is not empty: how records leave out empty fields.
void AppendIfNotEmpty(Value& object, std::string_view key, std::string_view text);

// The JSON text of `value` by the rules above. Fails only when the library does (for example
// on memory exhaustion); invalid UTF-8 is never an error.
Result<std::string> Serialize(const Value& value, Layout layout);

}  // namespace vantrel::json

#endif  // VANTREL_BASE_JSON_H_
