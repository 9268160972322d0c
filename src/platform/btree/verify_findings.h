// The findings of Database::Verify: the first kMax lines in the order found,
// the rest only counted, so that a badly damaged file cannot make the list
// grow without bound.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace zem::btree {

class Findings {
 public:
  static constexpr std::size_t kMax = 200;

  // Adds a line formatted as by printf.
  template <typename... Args>
  void Add(const char* format, Args... args) {
    if (lines_.size() >= kMax) {
      ++dropped_;
      return;
    }
    char line[512];
    if constexpr (sizeof...(Args) == 0) {
      std::snprintf(line, sizeof(line), "%s", format);
    } else {
      std::snprintf(line, sizeof(line), format, args...);
    }
    lines_.emplace_back(line);
  }
  void AddLine(std::string line) {
    if (lines_.size() >= kMax) {
      ++dropped_;
      return;
    }
    lines_.push_back(std::move(line));
  }

  // The lines kept, followed by "... and N more findings" when some were not.
  std::vector<std::string> Take() {
    if (dropped_ > 0) lines_.push_back("... and " + std::to_string(dropped_) + " more findings");
    dropped_ = 0;
    return std::move(lines_);
  }

 private:
  std::vector<std::string> lines_;
  std::size_t dropped_ = 0;
};

}  // namespace zem::btree
