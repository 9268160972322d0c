/*
 * Cuts a log line into entries of bounded byte length and rebuilds lines from them. SplitLogLine
 * asks BreakAt where each entry ends and starts the next one there, so no byte is lost or
 * repeated. JoinLogEntries recognises a continuation by its indent alone.
 */
#include "channel/log_line_split.h"

#include <cstring>

namespace zem::channel {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the entry starting at `start` ends when at most `room` bytes fit.
std::size_t BreakAt(const std::string& line, std::size_t start, std::size_t room) {
  std::size_t end = start + room;
  if (end >= line.size()) return line.size();
  // A break after a space or a separator, if it leaves the entry half full.
  for (std::size_t i = end; i > start + room / 2; --i) {
    const char before = line[i - 1];
    if (before == ' ' || before == '/') return i;
  }
  while (end > start + 1 && IsContinuationByte(line[end])) --end;
  // Backing up no further than start + 1 makes each cut advance, so the caller's loop ends.
  return end;
}

}  // namespace

std::vector<std::string> SplitLogLine(const std::string& line, std::size_t width) {
  std::vector<std::string> entries;
  const std::size_t indent = std::strlen(kContinuationIndent);
  std::size_t start = 0;
  // Runs once even for an empty line, giving one empty entry.
  do {
    const bool first = start == 0;
    // Later entries spend part of the width on the indent: 127 leaves 125 bytes.
    const std::size_t room = first ? width : width - indent;
    const std::size_t end = BreakAt(line, start, room);
    entries.push_back((first ? std::string() : std::string(kContinuationIndent)) +
                      line.substr(start, end - start));
    start = end;
  } while (start < line.size());
  return entries;
}

std::vector<std::string> JoinLogEntries(const std::vector<std::string>& entries) {
  const std::size_t indent = std::strlen(kContinuationIndent);
  std::vector<std::string> lines;
  for (const std::string& entry : entries) {
    if (!lines.empty() && entry.compare(0, indent, kContinuationIndent) == 0) {
      lines.back() += entry.substr(indent);
    } else {
      lines.push_back(entry);
    }
  }
  return lines;
}

}  // namespace zem::channel
