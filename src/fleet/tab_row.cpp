#include "fleet/tab_row.h"

#include "base/strings.h"
#include "fleet/tables.h"

namespace vantrel::fleet {

bool TabRow::Split(std::string_view line, std::span<const Column> columns) {
  columns_ = columns;
  fields_.clear();
  unescaped_.clear();
  // An escaped tab is written as \t: every tab in the line ends a field.
  for (std::size_t from = 0;;) {
    const std::size_t tab = line.find('\t', from);
    fields_.push_back(line.substr(from, tab - from));
    if (tab == std::string_view::npos) break;
    from = tab + 1;
  }
  if (fields_.size() != columns.size()) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (columns[i].kind == Column::Kind::kText && fields_[i].find('\\') != std::string_view::npos) {
      fields_[i] = unescaped_.emplace_back(TabSeparatedFields(fields_[i]).front());
    }
  }
  return true;
}

std::optional<std::size_t> TabRow::Find(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size() && i < fields_.size(); ++i) {
    if (columns_[i].name == name) return i;
  }
  return std::nullopt;
}

std::string TabRow::Shown(std::size_t i) const {
  return columns_[i].kind == Column::Kind::kSmallNumber ? EscapeForTerminal(fields_[i])
                                                        : Quote(fields_[i]);
}

std::optional<std::vector<std::string>> TextListOf(std::string_view field) {
  if (field.size() < 2 || field.front() != '[' || field.back() != ']') return std::nullopt;
  field = field.substr(1, field.size() - 2);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < field.size()) {
    if (!out.empty()) {
      if (field[i] != ',') return std::nullopt;
      ++i;
    }
    if (i >= field.size() || field[i] != '\'') return std::nullopt;
    std::string& text = out.emplace_back();
    for (++i;; ++i) {
      if (i >= field.size()) return std::nullopt;  // no closing quote
      if (field[i] == '\'') break;
      if (field[i] == '\\' && i + 1 < field.size()) {
        text.push_back(UnescapedChar(field[++i]));
      } else {
        text.push_back(field[i]);
      }
    }
    ++i;
  }
  return out;
}

}  // namespace vantrel::fleet
