// Rows of a ClickHouse answer in TabSeparated, the format it writes fastest and the one read
// fastest here: a row's fields as views, unescaped, each read by the rules of the JSON object
// ClickHouse would have written for it, so that a row read either way reads and is named
// alike.
#ifndef VANTREL_FLEET_TAB_ROW_H_
#define VANTREL_FLEET_TAB_ROW_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fleet {

struct Column {
  enum class Kind {
    kText,
    kNumber,       // 64 bits: text in ClickHouse's JSON
    kSmallNumber,  // narrower: a number in its JSON
    kTextList,     // Array(String)
  };
  std::string_view name;
  Kind kind;
};

// One row at a time; the views it gives stay valid until the next Split or the line's end.
class TabRow {
 public:
  // Takes `line` as the fields of `columns`, in order. Texts are unescaped (TabSeparatedFields),
  // lists kept as written (TextListOf reads them). False when the line has another number of
  // fields.
  bool Split(std::string_view line, std::span<const Column> columns);

  // The position of the column named `name`, if the row has it.
  std::optional<std::size_t> Find(std::string_view name) const;
  std::string_view Field(std::size_t i) const { return fields_[i]; }
  // The name of column i.
  std::string_view Name(std::size_t i) const { return columns_[i].name; }
  std::size_t Size() const { return fields_.size(); }

  // Field i as ClickHouse's JSON shows it, escaped for a terminal: a small number bare,
  // anything else quoted.
  std::string Shown(std::size_t i) const;

 private:
  std::span<const Column> columns_;
  std::vector<std::string_view> fields_;
  std::deque<std::string> unescaped_;  // the texts that held escapes, unescaped
};

// The texts of a list field as ClickHouse writes an Array(String) there, e.g. ['a','it\'s'],
// or none when the field is not one.
std::optional<std::vector<std::string>> TextListOf(std::string_view field);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_TAB_ROW_H_
