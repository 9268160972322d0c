/*
 * Turns the engine's integer result codes into fixed English phrases for messages, through one
 * switch that keeps no state.
 */
#include "platform/btree/error_codes.h"

namespace zem::btree {

// Each result is a string literal, so it is never null, stays valid for the whole run and must not
// be freed; concurrent calls need no lock.
const char* ErrorText(int code) {
  switch (code) {
    case kOk:
      return "success";
    case kErrDuplicateKey:
      return "duplicate key entry";
    case kErrNoFile:
      return "no such file";
    case kErrNotDatabase:
      return "not a database file";
    case kErrIo:
      return "input/output error";
    case kErrChecksum:
      return "node checksum mismatch";
    case kErrNodeRange:
      return "node number past the end of the file";
    case kErrCorrupt:
      return "damaged file structure";
    case kErrKeyTooLong:
      return "key too long";
    case kErrInUse:
      return "file is in use by another process";
    case kErrNoMemory:
      return "out of memory";
    case kErrReadOnly:
      return "file is open read-only";
    case kErrRecordTooLarge:
      return "record too large";
    case kErrNotFound:
      return "not found";
    case kErrByteOrder:
      return "file was written in a foreign byte order";
    case kErrDiskFull:
      return "no space left on device";
    case kErrBadArgument:
      return "invalid argument";
    case kErrNotOpen:
      return "no open file";
    case kErrSchema:
      return "table definition invalid or mismatched";
    case kErrUniqueKey:
      return "unique key already present";
    case kErrCancelled:
      return "stopped on request";
    // Catches any number without a case above, -120 for instance. As `code` is a plain int, the
    // compiler won't report a new constant that lacks a case; it would just read as this general
    // text.
    default:
      return "engine error";
  }
}

}  // namespace zem::btree
