// The keyed-file engine's operations on control blocks. Results: 0 success,
// else an engine error code (error_codes.h) unless said otherwise. Nothing is
// thrown: memory that runs out inside a call ends it with kErrNoMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/btree/engine_records.h"
#include "platform/btree/entry_sorter.h"

namespace zem::btree {

// Open modes: bit kOpenWrite asks for write access; without it the file is
// opened read-only. kOpenRead is the mode callers pass to read a file (and to
// bcreate, which ignores it); its other bits mean nothing here.
inline constexpr int kOpenWrite = 0x02;
inline constexpr int kOpenRead = 69;
// bcreate: a scratch file, which the caller removes whatever happens, also
// after a crash: nothing waits for the disk to hold it.
inline constexpr int kCreateScratch = 0x100;
inline constexpr int kAddKeyMode = 3;  // addkey: add key and data, refuse an identical entry

// Engine context: non-zero result = ready.
int DBInit(EngineContext* context);
void DBDone(EngineContext* context);

// Opens an existing file into `cb` (zero-filled by the caller). `cache_nodes`
// bounds the file's node cache (1 KiB a node, plus its parsed layout); 0 is
// the default of 16 MiB of nodes. Cache memory is taken from the system as
// nodes are cached.
int _bopen(DbControlBlock* cb, const char* path, int mode, int share, std::size_t cache_nodes = 0);
// Opens an existing file read-only into `cb` as _bopen does, but reads it
// with `region` (kHeaderRegionSize bytes) in place of its own header region:
// a region SurveyHeader rebuilt from the nodes of a file whose header is
// damaged. Raw reads (ciread) still read the file's bytes.
int bopenregion(DbControlBlock* cb, const char* path, const uint8_t* region,
                std::size_t cache_nodes = 0);
// Creates a new empty file (never replaces one) with the given format (1 or 3)
// and key types from `keys` (ended by key number 0; may be null); its node
// cache as for _bopen. Of `mode` only kCreateScratch counts.
int bcreate(DbControlBlock* cb, const char* path, int mode, int format, const KeyDescriptor* keys,
            std::size_t cache_nodes = 0);
// Synchronises the control block with the file after open or create. On a
// block whose newFileFlag is set, the block's nextRecord, carriedValue and
// recordCount become the file's; otherwise the block takes the file's.
int csetfile(DbControlBlock* cb, int flags);
// Copies up to 194 bytes of the custom header.
int cgetcust(DbControlBlock* cb, void* buffer, int size);
// Raw reads of the file's bytes.
int fileSeek(DbControlBlock* cb, long offset, int origin, int reserved);
int ciread(DbControlBlock* cb, void* buffer, int count);
// Writes the header from the block (next record, carried value, record count,
// custom header) after flushing every node.
int hdrupdte(DbControlBlock* cb);
// Node n, checksum verified in the file's byte order (NodeChecksumOk), then
// converted to native order as nodetonative does; nodeNumber set. Works on
// files of either byte order.
int noderead(DbControlBlock* cb, NodeRecord* node, int32_t n);
// Node n as stored, unverified and unconverted; nodeNumber set. Non-zero past
// the last node. Check it with NodeChecksumOk(node->bytes, cb->byteOrder)
// before nodetonative.
int diskread(DbControlBlock* cb, NodeRecord* node, int32_t n);
// Converts a stored node of a file whose byte-order word reads natively as
// `byte_order` to native order; nothing to do for a native file. Converted:
// the header fields (downLink, nextLeaf, the checksum field, level, keyCount,
// used bytes), each entry's record number, and in internal nodes each
// separator's 4-byte child number. Entries are walked from the start of the
// key area up to a length byte of 0, an entry that would cross the node's
// end or one too short for its fixed fields. Key bytes and record payloads
// are never changed. The checksum field afterwards holds the stored CRC as a
// native value: it matches the stored image, not the converted one.
void nodetonative(NodeRecord* node, uint32_t byte_order);
// Copies the key at `key_bytes` (length byte, then the key) into `out`
// (256 bytes), ready for addkey.
int cikeycpy(DbControlBlock* cb, int key_number, uint8_t* out, const uint8_t* key_bytes);
// Data length of a key entry, negative when the entry is malformed.
int goodata(DbControlBlock* cb, const uint8_t* entry);
// Address of a key entry's data bytes.
const uint8_t* gtdataptr(DbControlBlock* cb, const uint8_t* entry);
// Values in the file's byte order to native.
int32_t finteltol(int32_t value, uint32_t byte_order);
int16_t inteltos(int16_t value, uint32_t byte_order);
// Adds the key described by the block's current-key fields.
int addkey(DbControlBlock* cb, int mode);
// The same for a whole entry in native order, as BuildEntry lays it out (a
// stored entry of a node made native): what addkey in kAddKeyMode does with
// its key number, key, record, flags and data, without copying them apart.
int addentry(DbControlBlock* cb, const uint8_t* entry);
// The same for `count` entries lying back to back in `bytes` bytes from
// `entries` (as in a node), `last` the last of them, into a file written in
// key order (bappendadds). The caller vouches that every entry is one
// addentry would take and that each orders above the one before it. They go
// in as a whole (TreeBuilder::AddRun); kErrDuplicateKey, with nothing taken,
// when the first does not order above the last entry taken, and
// kErrBadArgument when the file is not being written in key order: the
// caller then adds them one by one, which settles each.
int addrun(DbControlBlock* cb, const uint8_t* entries, std::size_t bytes, int count,
           const uint8_t* last);

// Defers the adds of a file being filled from nothing (a rebuild's new file,
// whose entries arrive in any key order): from here on addkey checks each
// entry and collects it, in bounded memory (runs spill to an unnamed file in
// the file's folder), and returns 0 or the code of a refused entry; an
// identical entry is not refused yet. bflushadds puts them in. Fails with
// kErrBadArgument when the file already holds entries.
int bdeferadds(DbControlBlock* cb);
// Writes the adds of a file being filled from nothing in key order (a
// compact's new file, whose entries arrive in the order of a leaf chain)
// bottom-up, every node packed full, for as long as they rise: an add equal
// to the one before is refused (-46) as a tree would refuse it; the first
// add below the one before ends the writing, and it and every later add go
// into the tree one by one. bendappend (or the close) finishes what was
// written. Fails with kErrBadArgument when adds are deferred already.
int bappendadds(DbControlBlock* cb);
int bendappend(DbControlBlock* cb);
// Tags the deferred adds from here on with `node`, the number of the source
// node their entries were read from: bflushadds hands the tags of two
// versions of a record to its version policy. Does nothing when no adds are
// deferred.
void bdefersource(DbControlBlock* cb, uint32_t node);
// Puts every deferred entry into the tree in key order, which packs every
// node full, and ends the deferral. An entry identical to one added before it
// is dropped as addkey would have refused it (-46, the first one stays);
// *dropped_records receives how many of the dropped entries end a record
// (key 249, flag bit 7). `keep_going` is asked every few thousand entries; a
// false answer stops with kErrCancelled. Entries still deferred at a close are
// dropped.
// With `versions`, entries with the same ordering key and different bytes
// are versions of their record, settled as a whole (EntrySorter::Drain with
// a VersionPolicy, whose tags are the bdefersource node numbers): the
// entries of versions left out count into *dropped_records like duplicates.
int bflushadds(DbControlBlock* cb, int32_t* dropped_records, bool (*keep_going)(),
               const EntrySorter::VersionPolicy* versions = nullptr);
int csetrec(DbControlBlock* cb, int32_t next_record);
int csetcnt(DbControlBlock* cb, int32_t record_count);
// Flushes, writes the header, clears the open-for-update marker and closes.
int mclose(DbControlBlock* cb);
// Closes on an early end; same as mclose, for files about to be discarded.
int mexlclose(DbControlBlock* cb);

// Number of nodes physically in the open file (the bound of a node scan), or
// 0 when no file is open.
int32_t NodeCountOf(const DbControlBlock* cb);

// Deletes the file if present. Returns 0 when no file is left under `path`,
// else an engine error code.
int ciunlink(const std::string& path);

}  // namespace zem::btree
