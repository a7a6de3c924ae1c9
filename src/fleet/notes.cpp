#include "fleet/notes.h"

#include <fmt/format.h>

namespace vantrel::fleet {

void RowNotes::Add(std::string line, std::int64_t rows) {
  rows_ += rows;
  if (lines_.size() < kShown) {
    lines_.push_back(std::move(line));
  } else {
    ++dropped_;
  }
}

std::vector<std::string> RowNotes::Lines() const {
  std::vector<std::string> out = lines_;
  if (dropped_ > 0) out.push_back(fmt::format("... and {} more such line(s)", dropped_));
  return out;
}

}  // namespace vantrel::fleet
