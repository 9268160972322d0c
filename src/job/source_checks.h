// What OK asks of the files a job reads or makes before the job starts: a
// source that is a database (or one a rebuild can salvage), and names the
// system can take. Each check returns an empty text when the choice may
// stand, otherwise one plain message for the operator.
#pragma once

#include <cstddef>
#include <string>

namespace zem::job {

// The longest file name (one path component) and the longest whole path, in
// bytes, that the system takes.
inline constexpr std::size_t kLongestFileName = 255;
inline constexpr std::size_t kLongestPath = 4095;

// `path`, named `role` in the message ("source", "destination", "back-up"),
// has a component longer than kLongestFileName or is longer than
// kLongestPath as a whole.
std::string NameLengthRefusal(const std::string& role, const std::string& path);

// The existing `source` cannot be a job's source: it is a folder, a device, a
// pipe or a socket; it is empty or too short to hold a header region; it
// cannot be read; or it is not a database at all (the engine's header survey
// finds neither a sound header nor a single sound node). A file whose header
// is damaged but whose nodes are sound is accepted: a rebuild restores the
// header from the nodes.
std::string SourceFileRefusal(const std::string& source);

}  // namespace zem::job
