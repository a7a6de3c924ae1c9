// Where a page of one of the dashboard's lists starts: just after or just before one row, named
// by that row's sort key (the values of the order's columns, the row id last). Paging so seeks
// the order's index, however deep the page, and a row inserted meanwhile neither shifts nor
// repeats the rows that follow. A cursor travels as an opaque token: hex text of its values,
// which the reader checks against the order it is given for and binds as SQL parameters.
#ifndef VANTREL_STORE_PAGE_CURSOR_H_
#define VANTREL_STORE_PAGE_CURSOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel::store {

using SortValue = std::variant<std::int64_t, std::string>;

struct PageCursor {
  enum class Side : char { kAfter = 'a', kBefore = 'b' };
  Side side = Side::kAfter;
  // The sort key of the row; empty with kBefore: before the end, i.e. the last page.
  std::vector<SortValue> key;

  bool operator==(const PageCursor&) const = default;
};

// The token of `cursor` for the list and order named by `tag` (one byte).
std::string EncodeCursor(char tag, const PageCursor& cursor);

// The cursor of `token`, when it is one made by EncodeCursor with `tag` whose key has the
// types of `layout` (one letter a value: 'i' a whole number, 's' text), or is empty on the
// kBefore side; nullopt for anything else (other text, another list's or order's cursor, a key
// cut short or running on, a text value longer than kMaxTextValue bytes).
std::optional<PageCursor> DecodeCursor(std::string_view token, char tag, std::string_view layout);

inline constexpr std::size_t kMaxTextValue = 4096;

}  // namespace vantrel::store

#endif  // VANTREL_STORE_PAGE_CURSOR_H_
