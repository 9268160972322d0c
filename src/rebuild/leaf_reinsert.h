// Re-insertion of one leaf's key entries into a new file, and the check of a
// file's open-for-update marker. Both have C linkage so that the program can
// export them by name.
#pragma once

#include <cstdint>

#include "platform/btree/engine_records.h"

namespace zem::rebuild {

// Result codes of the rebuild layer.
inline constexpr int kRebuildBadArguments = -2;
inline constexpr int kRebuildNoSource = -10;
inline constexpr int kRebuildBadNewFile = -11;
inline constexpr int kRebuildNoMemory = -34;
inline constexpr int kRebuildFailed = -1;
inline constexpr int kRebuildBadLayout = -30;
inline constexpr int kMarkerSeekFailed = -4;
inline constexpr int kMarkerFound = -40;

extern "C" {

// Adds every entry of the leaf in `node` (header already in native order) to
// the file open in `database`, except entries of the derived key numbers
// (btree::IsDerivedKeyNumber: re-created by the engine).
// Keeps the running maximum of record numbers in *highestRecord and counts,
// in *recordTotal, the newly added entries of key 249 that end a record.
// Returns 0 when the whole node was handled, -30 at the first entry that
// breaks the layout (or a key count above btree::kMaxKeyCount), or the first
// engine code other than -46 from addkey.
// Entries added before a stop stay added.
int32_t rbd_addall(btree::NodeRecord* node, btree::DbControlBlock* database, int32_t* highestRecord,
                   int32_t* recordTotal);

// Reads the 16-bit word at kHdrOpenMarker of the file open in `database`.
// Returns -40 when it is the open-for-update marker (or the read delivered
// nothing), -4 when the seek fails, the engine's code when the read fails,
// and 0 otherwise.
int32_t readwrt2(btree::DbControlBlock* database);

}  // extern "C"

// The first and last entries of a leaf (inside its node), both null for a
// leaf without entries.
struct LeafSpan {
  const uint8_t* first = nullptr;
  const uint8_t* last = nullptr;
};

// True when rbd_addall would add every entry of the leaf whose node image
// (native order) is at `node` to a new file of the same byte order without a
// refusal, and the entries ascend strictly in key order: *span then holds
// the first and last.
bool TakesWholeInOrder(const uint8_t* node, LeafSpan* span);

// For a file written in key order (bappendadds): adds every entry of the
// leaf in `node` (the derived ones passed over) as runs of entries, without
// taking each apart, when the file is of native byte order, TakesWholeInOrder
// accepts the leaf and its first entry orders above the last entry taken;
// false, with nothing taken, otherwise. *code is the engine's code of the
// adds (entries added before a failure stay added); the counts are kept as
// rbd_addall keeps them.
bool AddLeafAsRuns(const btree::NodeRecord& node, btree::DbControlBlock* database,
                   int32_t* highestRecord, int32_t* recordTotal, int32_t* code);

// rbd_addall for a file written in key order (bappendadds): a leaf that
// TakesWholeInOrder accepts and that follows the entries taken before goes
// in as runs of entries, without taking each apart; any other leaf, and a
// file of another byte order, goes through rbd_addall.
int32_t AddLeafInKeyOrder(btree::NodeRecord* node, btree::DbControlBlock* database,
                          int32_t* highestRecord, int32_t* recordTotal);

// The leaf that the tree of the file open in `source` leads to for the
// ordering key of `entry` (an entry in native order), descending from the
// root: btree::kNoNode when the tree cannot tell, because the descent meets
// a node that cannot be read or fails its checksum, a free node, a level out
// of step or a loop (btree::Tree::FindLeaf).
uint32_t SourceLeafFor(btree::DbControlBlock* source, const uint8_t* entry);

}  // namespace zem::rebuild
