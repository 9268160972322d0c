// How one log line longer than a list entry is carried: it continues on the
// entries after it, so that paths and names are never cut off.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zem::channel {

// Continuation entries start with this, so that a reader sees they belong to
// the line above.
inline constexpr char kContinuationIndent[] = "  ";

// Splits `line` into entries of at most `width` bytes (width > 2 +
// indent). The first entry holds the line's start; every further entry
// starts with kContinuationIndent. A break goes after the last space or
// path separator that leaves the entry at least half full, otherwise at the
// width, never inside a UTF-8 character. Joining the entries without their
// indents gives `line` back. A line that fits is returned as it is.
std::vector<std::string> SplitLogLine(const std::string& line, std::size_t width);

// The lines as written, from list entries: every continuation entry is
// joined to the line above it.
std::vector<std::string> JoinLogEntries(const std::vector<std::string>& entries);

}  // namespace zem::channel
