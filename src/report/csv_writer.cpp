#include "report/csv_writer.h"

#include "base/utf8.h"

namespace vantrel::report {
namespace {

// Unicode white space (the White_Space property).
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// The visible text of a CSV cell. A spreadsheet takes a cell starting with = + - @ (or TAB or
// CR, which VisibleText has already written as escapes) for a formula, so such a cell gets a
// leading apostrophe, which spreadsheets show as text and do not display.
std::string CsvCell(std::string_view field) {
  std::string cell = VisibleText(field);
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos) {
    cell.insert(cell.begin(), '\'');
  }
  return cell;
}

// Quotes only where a reader could misread the field: separators, quotes and line breaks;
// leading white space, which some readers trim; and "\.", which PostgreSQL's COPY takes for
// the end of the data.
bool CsvNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const DecodedRune first = DecodeRune(field);
  return first.valid && IsSpaceRune(first.rune);
}

void AppendField(std::string& out, std::string_view raw) {
  const std::string cell = CsvCell(raw);
  std::string_view field = cell;
  if (!CsvNeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (std::size_t q; (q = field.find('"')) != std::string_view::npos;) {
    out.append(field.substr(0, q + 1));
    out += '"';
    field.remove_prefix(q + 1);
  }
  out.append(field);
  out += '"';
}

}  // namespace vantrel::report
