// Command ids that the job posts to the main window, and the sizes of what
// they carry.
#pragma once

#include <cstddef>

namespace zem::channel {

// Value: address of a line block; the receiver owns and frees it.
inline constexpr int CMD_LOG_LINE = 20001;
// Value 0. Closes the log file.
inline constexpr int CMD_CLOSE_LOG = 20006;
// Value 0. Stage labels of the node rebuild, counters reset.
inline constexpr int CMD_NODE_PHASE = 35002;
// Value 0. Stage label of the schema transfer, the rest emptied.
inline constexpr int CMD_SCHEMA_PHASE = 35003;
// Value 0. Stage labels of the record transfer, counters reset.
inline constexpr int CMD_RECORD_PHASE = 35004;
// Value 0. Table title, labels and counters emptied.
inline constexpr int CMD_CLEAR_STATUS = 35005;
// Value: records the transfer expects to read (its source's count), posted
// before its first record; the scale of the transfer's progress.
inline constexpr int CMD_RECORD_SCALE = 35008;
// Value: the step of finishing the new file now begun (1 writing the index,
// 2 saving to disk, 3 checking, 4 putting in place).
inline constexpr int CMD_FINISH_STEP = 35009;
// Value: signed 32-bit number for the first / second counter.
inline constexpr int CMD_SET_COUNTER1 = 35006;
inline constexpr int CMD_SET_COUNTER2 = 35007;

// A line block holds one log line without its line break and a terminating
// zero byte, so a line keeps at most kLineBlockSize - 1 characters.
inline constexpr std::size_t kLineBlockSize = 128;

// The log list keeps at most this many of the newest lines.
inline constexpr int kLogListMaxLines = 600;

}  // namespace zem::channel
