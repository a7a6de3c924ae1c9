// Lines about rows a push or a fleet report left out, kept up to a bound so that a file or a
// table full of bad rows says so in a few lines instead of flooding the terminal.
#ifndef VANTREL_FLEET_NOTES_H_
#define VANTREL_FLEET_NOTES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::fleet {

class RowNotes {
 public:
  static constexpr std::size_t kShown = 20;

  // Counts one row left out (`rows` of them for a group) and keeps `line` while fewer than
  // kShown are kept.
  void Add(std::string line, std::int64_t rows = 1);

  std::int64_t Rows() const { return rows_; }
  // The lines kept and, when some were not, one more that says how many: what to print.
  std::vector<std::string> Lines() const;

 private:
  std::vector<std::string> lines_;
  std::int64_t rows_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_NOTES_H_
