// Helpers for the JSON that zemdb writes with --json.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace zem::zemdb {

// One JSON value as one line. Names come from damaged files: bytes that are
// not UTF-8 are replaced by U+FFFD instead of making the dump throw.
inline void WriteJsonLine(const nlohmann::ordered_json& value, std::ostream& out) {
  out << value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

// A text, or null when it is empty.
inline nlohmann::ordered_json TextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace zem::zemdb
