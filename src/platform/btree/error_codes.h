// Result codes of the keyed-file engine. 0 is success; every failure is a
// negative code that callers may pass on unchanged.
#pragma once

namespace zem::btree {

inline constexpr int kOk = 0;
inline constexpr int kErrDuplicateKey = -46;     // an identical entry is already present
inline constexpr int kErrNoFile = -101;          // no file under the path
inline constexpr int kErrNotDatabase = -102;     // bad magic, short header
inline constexpr int kErrIo = -103;              // read, write, sync or delete failed
inline constexpr int kErrChecksum = -104;        // a node's checksum does not match
inline constexpr int kErrNodeRange = -105;       // node number past the end of the file
inline constexpr int kErrCorrupt = -106;         // a structure breaks the layout rules
inline constexpr int kErrKeyTooLong = -107;      // key or key + data too long for an entry
inline constexpr int kErrInUse = -108;           // another process holds the file
inline constexpr int kErrNoMemory = -109;        // an allocation failed
inline constexpr int kErrReadOnly = -110;        // write to a file opened read-only
inline constexpr int kErrRecordTooLarge = -111;  // record payload above kMaxRecordSize
inline constexpr int kErrNotFound = -112;        // no such record, key or table
inline constexpr int kErrByteOrder = -113;       // operation not supported on a foreign-order file
inline constexpr int kErrDiskFull = -114;        // no space left on the device
inline constexpr int kErrBadArgument = -115;     // invalid argument (key number, mode, size)
inline constexpr int kErrNotOpen = -116;         // control block holds no open file
inline constexpr int kErrSchema = -117;          // table or index definition invalid or mismatched
inline constexpr int kErrUniqueKey = -118;       // a unique index already holds the key
inline constexpr int kErrCancelled = -119;       // stopped on request

// Short English description of a code, for messages ("node checksum mismatch").
const char* ErrorText(int code);

}  // namespace zem::btree
