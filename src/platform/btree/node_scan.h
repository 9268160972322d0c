// Every node stored in a file, read in file order in parts side by side:
// each part is a stretch of the file read on a thread of its own, in long
// reads, so that a pass over a whole file costs a part of its time on each
// core instead of all of it on one.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/btree/engine_records.h"

namespace zem::btree {

// Sees node `n` of part `part` as stored (unchecked, not made native),
// `checksum_ok` whether it passes its checksum in the file's byte order.
// Called on the part's thread, the nodes of one part in file order; false
// stops every part.
using StoredNodeVisitor =
    std::function<bool(int part, int32_t n, const uint8_t* image, bool checksum_ok)>;

// Reads every node stored in the file open in `cb`, up to the end of the
// file as diskread does, in `parts` (1 to 4) stretches of about equal length,
// part 0 the first; part 0 runs on the caller's thread. Without a thread or a
// descriptor to be had, the parts run one after another on the caller's.
// kOk when every node was seen or a visit stopped the scan, else the code of
// the first read that failed (kErrIo), or kErrNoMemory when memory ran out
// (a visit that throws std::bad_alloc stops the scan so).
int ScanStoredNodes(DbControlBlock* cb, int parts, const StoredNodeVisitor& visit);

}  // namespace zem::btree
