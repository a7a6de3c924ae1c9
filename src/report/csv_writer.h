// The CSV writer the exports share: fields as a person's spreadsheet reads them safely, quoted
// only where needed, through a small buffer that keeps the first write error.
#ifndef VANTREL_REPORT_CSV_WRITER_H_
#define VANTREL_REPORT_CSV_WRITER_H_

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "report/export.h"

namespace vantrel::report {

// The visible text of a CSV cell (VisibleText), with a leading apostrophe where a spreadsheet
// would take the cell for a formula (it starts with = + - @, TAB or CR).
std::string CsvCell(std::string_view field);

// Whether a field needs quotes: separators, quotes and line breaks, leading white space, or
// the "\." that PostgreSQL's COPY takes for the end of the data.
bool CsvNeedsQuotes(std::string_view field);

// Appends the field as a record holds it: its cell (CsvCell), quoted where needed.
void AppendField(std::string& out, std::string_view raw);

// Writes CSV records through a 4096-byte buffer. The first stream failure is kept; after it
// nothing more reaches the stream and every call returns that error.
class CsvWriter {
 public:
  explicit CsvWriter(std::ostream& out) : out_(out) { buf_.reserve(kBufferSize); }

  Status WriteRow(std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) Put(",");
      PutField(fields[i]);
    }
    Put("\n");
    return Outcome();
  }

  // Writes out what the buffer holds; the first error of any write so far.
  Status Flush() {
    Spill();
    return Outcome();
  }

 private:
  static constexpr std::size_t kBufferSize = 4096;

  void PutField(std::string_view raw) {
    field_.clear();
    AppendField(field_, raw);
    Put(field_);
  }

  void Put(std::string_view text) {
    if (buf_.size() + text.size() > kBufferSize) Spill();
    if (text.size() >= kBufferSize) {
      WriteOut(text);
      return;
    }
    buf_.append(text);
  }

  void Spill() {
    WriteOut(buf_);
    buf_.clear();
  }

  void WriteOut(std::string_view text) {
    if (err_ || text.empty()) return;
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_) err_ = WriteError();
  }

  Status Outcome() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

  std::ostream& out_;
  std::string buf_;
  std::string field_;  // the field being written, kept for its capacity
  std::optional<Error> err_;
};

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_CSV_WRITER_H_
