/*
 * Drives a B-tree file through calls on a DbControlBlock, whose engine pointer owns the open file:
 * a pager, the tree, a read position and, at times, a builder or sorter. _bopen, bopenregion or
 * bcreate sets that pointer and mclose clears it. Entries reach the tree in three ways: one by one
 * through the tree's Insert, in rising order through the builder that bappendadds starts, or
 * collected by the sorter from bdeferadds until bflushadds writes them. Header counters live both
 * in the block and in the pager's fields, and several calls copy them from one side to the other.
 */
#include "platform/btree/engine_api.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/btree/tree_builder.h"
#include "platform/os/file_io.h"
#include "platform/os/path_names.h"

namespace zem::btree {
namespace {

// Copies the file's header values into the block.
void LoadBlock(DbControlBlock* cb) {
  Pager& p = *cb->engine->pager;
  const HeaderFields& f = p.fields();
  cb->byteOrder = f.byte_order;
  cb->rootNode = f.root;
  cb->nextRecord = f.next_record;
  cb->carriedValue = f.carried;
  cb->recordCount = f.record_count;
  // The length comes from the file, so it is forced into 0..kCustomHeaderSize: a stored -5 becomes
  // 0. The bytes themselves are copied at full size, whatever the length says.
  cb->customLength = std::clamp<int32_t>(f.custom_length, 0, kCustomHeaderSize);
  std::memcpy(cb->customHeader, p.region() + kHdrCustom, kCustomHeaderSize);
}

// The engine's calls return codes: memory that runs out inside one ends the
// call with kErrNoMemory instead of an exception.
template <typename Body>
int OrNoMemory(Body body) {
  try {
    // Only std::bad_alloc is turned into a code; any other exception passes through to the caller.
    return body();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
}

}  // namespace

// Returns 1 for success and 0 for a null context, unlike the calls below that return kOk or a kErr
// code.
int DBInit(EngineContext* context) {
  if (context == nullptr) return 0;
  *context = 1;
  return 1;
}

void DBDone(EngineContext* context) {
  if (context != nullptr) *context = 0;
}

// Only the kOpenWrite bit of mode is looked at, and the share argument is ignored. A cache_nodes
// of 0 selects the pager's default.
int _bopen(DbControlBlock* cb, const char* path, int mode, int /*share*/, std::size_t cache_nodes) {
  if (cb == nullptr || path == nullptr) return kErrBadArgument;
  // A block that already holds an engine is refused, since overwriting the pointer would leak the
  // open file. The caller must therefore start with a null engine.
  if (cb->engine != nullptr) return kErrBadArgument;
  return OrNoMemory([&] {
    std::unique_ptr<Pager> pager;
    int rc = Pager::Open(path, (mode & kOpenWrite) != 0, &pager,
                         cache_nodes != 0 ? cache_nodes : Pager::kDefaultCacheNodes);
    if (rc != kOk) return rc;
    cb->engine = new EngineFile(std::move(pager));
    // Has to follow the assignment of engine, because LoadBlock reads the header through it.
    LoadBlock(cb);
    return kOk;
  });
}

// Opens like _bopen, but with a header region supplied by the caller and without a mode argument.
int bopenregion(DbControlBlock* cb, const char* path, const uint8_t* region,
                std::size_t cache_nodes) {
  if (cb == nullptr || path == nullptr || region == nullptr) return kErrBadArgument;
  if (cb->engine != nullptr) return kErrBadArgument;
  return OrNoMemory([&] {
    std::unique_ptr<Pager> pager;
    int rc = Pager::OpenWithRegion(path, region, &pager,
                                   cache_nodes != 0 ? cache_nodes : Pager::kDefaultCacheNodes);
    if (rc != kOk) return rc;
    cb->engine = new EngineFile(std::move(pager));
    LoadBlock(cb);
    return kOk;
  });
}

// Builds the header region in memory first, then creates the file from it. The keys array may be
// null; otherwise it must end with an element whose keyNumber is 0, which is what stops the loop.
int bcreate(DbControlBlock* cb, const char* path, int mode, int format, const KeyDescriptor* keys,
            std::size_t cache_nodes) {
  if (cb == nullptr || path == nullptr || cb->engine != nullptr) return kErrBadArgument;
  uint8_t region[kHeaderRegionSize] = {};
  HeaderFields fields;
  // Any format other than 1 is stored as 3, so a request for 7 gives 3.
  fields.format = format == 1 ? 1 : 3;
  EncodeHeader(fields, region);
  for (const KeyDescriptor* k = keys; k != nullptr && k->keyNumber != 0; ++k) {
    // Only key numbers up to kHeaderKeyTypeCount have a type byte in the header. The segments go
    // into the control block alone and are not part of the region written to the file.
    if (k->keyNumber <= kHeaderKeyTypeCount) region[kHdrKeyTypes + k->keyNumber] = k->keyType;
    cb->keySegments[k->keyNumber] = k->segments;
  }
  return OrNoMemory([&] {
    std::unique_ptr<Pager> pager;
    int rc = Pager::Create(path, region, &pager,
                           cache_nodes != 0 ? cache_nodes : Pager::kDefaultCacheNodes,
                           (mode & kCreateScratch) == 0);
    if (rc != kOk) return rc;
    // The file exists now: memory that runs out before the control block
    // holds it must not leave it behind.
    cb->engine = new (std::nothrow) EngineFile(std::move(pager));
    // With nothrow, a failed allocation gives null and the pager is not handed over, so it is
    // still held here. It is released before the removal because some systems, Windows among them,
    // may refuse to delete an open file.
    if (cb->engine == nullptr) {
      pager.reset();
      os::RemoveFile(path);
      return kErrNoMemory;
    }
    LoadBlock(cb);
    return kOk;
  });
}

// The direction of the copy depends on newFileFlag: when set, the block's three counters go into
// the pager's fields; otherwise the whole block is reloaded from the header. Nothing is flushed
// here.
int csetfile(DbControlBlock* cb, int /*flags*/) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (cb->newFileFlag != 0) {
    HeaderFields& f = cb->engine->pager->fields();
    f.next_record = cb->nextRecord;
    f.carried = cb->carriedValue;
    f.record_count = cb->recordCount;
  } else {
    LoadBlock(cb);
  }
  return kOk;
}

// Copies at most kCustomHeaderSize bytes. With a larger size the rest of the buffer is left
// untouched, and no terminator is added.
int cgetcust(DbControlBlock* cb, void* buffer, int size) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (buffer == nullptr || size < 0) return kErrBadArgument;
  std::memcpy(buffer, cb->engine->pager->region() + kHdrCustom,
              std::min<std::size_t>(std::size_t(size), kCustomHeaderSize));
  return kOk;
}

// Only records the position that the next ciread starts from. The origin argument is ignored, so
// offset always counts from the start, and an offset beyond the end is not noticed here.
int fileSeek(DbControlBlock* cb, long offset, int /*origin*/, int /*reserved*/) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (offset < 0) return kErrBadArgument;
  cb->engine->position = uint64_t(offset);
  return kOk;
}

int ciread(DbControlBlock* cb, void* buffer, int count) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (buffer == nullptr || count < 0) return kErrBadArgument;
  int rc = OrNoMemory(
      [&] { return cb->engine->pager->ReadAt(cb->engine->position, buffer, std::size_t(count)); });
  // The position moves only after a successful read, so a failed ciread can be repeated at the
  // same place. From position 100, reading 16 bytes leaves it at 116.
  if (rc == kOk) cb->engine->position += uint64_t(count);
  return rc;
}

// Moves the block's counters and custom header into the pager and flushes it. Changes made
// directly in the block reach the header this way, so the block must hold current values when this
// is called.
int hdrupdte(DbControlBlock* cb) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  Pager& p = *cb->engine->pager;
  if (!p.writable()) return kErrReadOnly;
  HeaderFields& f = p.fields();
  f.next_record = cb->nextRecord;
  f.carried = cb->carriedValue;
  f.record_count = cb->recordCount;
  // The clamped length also bounds the memcpy below, which keeps it inside both custom header
  // areas.
  f.custom_length = std::clamp<int32_t>(cb->customLength, 0, kCustomHeaderSize);
  // Clears the whole area first so that no tail of a longer earlier header survives: when 8 bytes
  // replace 20, bytes 8 to 19 become zero.
  std::memset(p.region() + kHdrCustom, 0, kCustomHeaderSize);
  std::memcpy(p.region() + kHdrCustom, cb->customHeader, std::size_t(f.custom_length));
  return OrNoMemory([&] { return p.Flush(); });
}

int noderead(DbControlBlock* cb, NodeRecord* node, int32_t n) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (node == nullptr) return kErrBadArgument;
  Pager& p = *cb->engine->pager;
  // The negative test comes first, as the cast would turn -1 into a huge unsigned number. Valid
  // nodes run from 0 to node_count - 1.
  if (n < 0 || uint32_t(n) >= p.fields().node_count) return kErrNodeRange;
  int rc = OrNoMemory([&] { return p.ReadStored(uint32_t(n), node->bytes); });
  if (rc != kOk) return rc;
  // The checksum is tested on the bytes as stored, in the file's order. It must precede
  // nodetonative, which swaps the checksum field and the entries in place.
  if (!NodeChecksumOk(node->bytes, p.fields().byte_order)) return kErrChecksum;
  nodetonative(node, p.fields().byte_order);
  // The node's own number replaces whatever the file held in this field, in native order;
  // nodetonative does not swap it.
  Store32(node->bytes + kNodeRecordNumber, uint32_t(n));
  return kOk;
}

// Gives the node as stored: unlike noderead, it neither tests the checksum nor changes the byte
// order. The upper limit is left to ReadStored instead of the header's node_count, so nodes the
// header does not count can be asked for.
int diskread(DbControlBlock* cb, NodeRecord* node, int32_t n) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (node == nullptr) return kErrBadArgument;
  if (n < 0) return kErrNodeRange;
  int rc = OrNoMemory([&] { return cb->engine->pager->ReadStored(uint32_t(n), node->bytes); });
  if (rc != kOk) return rc;
  Store32(node->bytes + kNodeRecordNumber, uint32_t(n));
  return kOk;
}

// Converts in place and keeps no mark of having done so. A second call with the same foreign
// byte_order would swap everything back, so a node must pass through once.
void nodetonative(NodeRecord* node, uint32_t byte_order) {
  if (node == nullptr || IsNativeOrder(byte_order)) return;
  uint8_t* b = node->bytes;
  for (std::size_t at : {kNodeDownLink, kNodeNextLeaf, kNodeChecksum})
    Store32(b + at, Swap32(Load32(b + at)));
  for (std::size_t at : {kNodeLevel, kNodeKeyCount, kNodeUsed})
    Store16(b + at, Swap16(Load16(b + at)));
  // The entries, walked without trusting the node: every entry that lies
  // wholly inside the node and is long enough to hold its record number,
  // whatever keyCount says. The walk stops at a length byte of 0 (the zero
  // bytes after the last entry), at an entry that would cross the node's end,
  // and at one too short for its fixed fields.
  const uint16_t level = NodeLevel(b);
  const bool internal = level != 0 && level != kLevelFree;
  for (std::size_t at = kNodeKeyArea; at < kNodeSize;) {
    uint8_t* e = b + at;
    // The length byte does not count itself: a value of 11 means an entry of 12 bytes, and the
    // next one starts 12 further on.
    const std::size_t size = std::size_t(e[kEntryLength]) + 1;
    if (e[kEntryLength] == 0 || at + size > kNodeSize || size < kEntryKey) break;
    Store32(e + kEntryRecord, Swap32(Load32(e + kEntryRecord)));
    // A separator's data is its child's node number, in file order; data of
    // another length is no child number and stays as it is.
    if (internal && EntryDataLength(e) == kChildNumberSize) {
      uint8_t* child = e + kEntryKey + e[kEntryKeyLength];
      Store32(child, Swap32(Load32(child)));
    }
    at += size;
  }
}

// The first byte of a key is its length, so a key of 5 bytes copies 6. The output must have room
// for up to 256 bytes.
int cikeycpy(DbControlBlock* /*cb*/, int /*key_number*/, uint8_t* out, const uint8_t* key_bytes) {
  if (out == nullptr || key_bytes == nullptr) return kErrBadArgument;
  std::memcpy(out, key_bytes, std::size_t(key_bytes[0]) + 1);
  return kOk;
}

// Returns -1 for a null entry, which keeps it apart from an entry with 0 bytes of data.
int goodata(DbControlBlock* /*cb*/, const uint8_t* entry) {
  if (entry == nullptr) return -1;
  return EntryDataLength(entry);
}

const uint8_t* gtdataptr(DbControlBlock* /*cb*/, const uint8_t* entry) {
  return entry == nullptr ? nullptr : EntryData(entry);
}

// Swapping is its own inverse, so the same call converts to and from the file's order. If the
// orders differ, 0x01000000 becomes 1 and 1 becomes 0x01000000.
int32_t finteltol(int32_t value, uint32_t byte_order) {
  return IsNativeOrder(byte_order) ? value : int32_t(Swap32(uint32_t(value)));
}

int16_t inteltos(int16_t value, uint32_t byte_order) {
  return IsNativeOrder(byte_order) ? value : int16_t(Swap16(uint16_t(value)));
}

namespace {

// Hands `entry` (of `key`) to the file's appending builder when its key rises
// above the last one added. A key equal to the last is a duplicate; one below
// it finishes the tree built so far, and the entry (and every later one) goes
// in one by one. The code, or nothing when the entry is to be inserted.
std::optional<int> AppendInOrder(DbControlBlock* cb, const EntryKey& key, const uint8_t* entry) {
  TreeBuilder& appending = *cb->engine->appending;
  const uint8_t* last = appending.last();
  // An empty builder has no last entry and accepts any first key. After a last key of 20, a key of
  // 25 is added, 20 is a duplicate, and 15 ends the append and returns nullopt.
  const int order = last == nullptr ? -1 : CompareKeys(KeyOfEntry(last), key);
  if (order < 0) return appending.Add(entry);
  if (order == 0) return kErrDuplicateKey;
  // bendappend destroys the builder that `appending` refers to, so the reference must not be used
  // past this point.
  if (const int rc = bendappend(cb); rc != kOk) return rc;
  return std::nullopt;
}

}  // namespace

// Takes its input from the block's key and data fields and tries the modes in order: the sorter if
// adds are deferred, then the builder, then a plain insert.
int addkey(DbControlBlock* cb, int mode) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (mode != kAddKeyMode || cb->keyAddress == nullptr) return kErrBadArgument;
  if (cb->keyNumber < 1 || cb->keyNumber > kMaxKeyNumber) return kErrBadArgument;
  if (cb->dataLength < 0 || cb->dataLength > kMaxKeyPlusData) return kErrKeyTooLong;
  if (cb->dataLength > 0 && cb->dataAddress == nullptr) return kErrBadArgument;
  uint8_t flags = uint8_t(cb->keyFlags);
  // keyAddress points at a length byte followed by the key bytes. EntryKey borrows those bytes
  // instead of copying them.
  EntryKey key{uint8_t(cb->keyNumber), cb->keyAddress + 1, cb->keyAddress[0], cb->recordNumber,
               uint8_t(flags & kChunkMask)};
  return OrNoMemory([&] {
    EngineFile& file = *cb->engine;
    if (file.deferred) return file.deferred->Add(key, flags, cb->dataAddress, cb->dataLength);
    if (file.appending) {
      if (key.key_length > kMaxKeyLength) return kErrKeyTooLong;
      // The builder takes encoded entries, while the sorter and the tree accept the separate
      // parts, so encoding is needed in this mode only.
      uint8_t entry[kEntryBuffer];
      if (BuildEntry(entry, key, flags, cb->dataAddress, cb->dataLength) < 0) return kErrKeyTooLong;
      // An empty optional means the append has just ended, and control falls through to the insert
      // below.
      if (std::optional<int> rc = AppendInOrder(cb, key, entry)) return *rc;
    }
    return file.tree.Insert(key, flags, cb->dataAddress, cb->dataLength);
  });
}

// Does the same as addkey for an entry that is already encoded, taking key, flags and data from
// the entry and not from the block.
int addentry(DbControlBlock* cb, const uint8_t* entry) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (entry == nullptr) return kErrBadArgument;
  const EntryKey key = KeyOfEntry(entry);
  const int data_length = EntryDataLength(entry);
  if (key.key_number < 1 || key.key_number > kMaxKeyNumber) return kErrBadArgument;
  if (data_length < 0 || data_length > kMaxKeyPlusData) return kErrKeyTooLong;
  return OrNoMemory([&] {
    EngineFile& file = *cb->engine;
    if (file.deferred) return file.deferred->AddEntry(entry);
    if (file.appending) {
      if (key.key_length > kMaxKeyLength || key.key_length + data_length > kMaxKeyPlusData)
        return kErrKeyTooLong;
      if (std::optional<int> rc = AppendInOrder(cb, key, entry)) return *rc;
    }
    return file.tree.Insert(key, EntryFlags(entry), data_length > 0 ? EntryData(entry) : nullptr,
                            data_length);
  });
}

// Passes a whole run of encoded entries to the builder, so it works only between bappendadds and
// bendappend. The caller must supply entries in rising order, with `last` pointing to the final
// one.
int addrun(DbControlBlock* cb, const uint8_t* entries, std::size_t bytes, int count,
           const uint8_t* last) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (entries == nullptr || last == nullptr || count < 1) return kErrBadArgument;
  TreeBuilder* appending = cb->engine->appending.get();
  if (appending == nullptr) return kErrBadArgument;
  const uint8_t* previous = appending->last();
  // Only the run's first key is compared with the builder's last. A key below it is refused as
  // well as an equal one; the append is not ended as AppendInOrder would do.
  if (previous != nullptr && CompareKeys(KeyOfEntry(previous), KeyOfEntry(entries)) >= 0) {
    return kErrDuplicateKey;
  }
  return OrNoMemory([&] { return appending->AddRun(entries, bytes, count, last); });
}

int bappendadds(DbControlBlock* cb) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  EngineFile& file = *cb->engine;
  if (!file.pager->writable()) return kErrReadOnly;
  if (file.deferred || file.appending) return kErrBadArgument;
  return OrNoMemory([&] {
    auto builder = std::make_unique<TreeBuilder>(file.pager.get());
    int rc = builder->Start();
    // Runs even if Start failed. The builder becomes the file's append mode only on success, so
    // after a failure adds still go to the tree.
    file.tree.ForgetDescents();
    if (rc == kOk) file.appending = std::move(builder);
    return rc;
  });
}

int bendappend(DbControlBlock* cb) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  // Moving the builder out first leaves the file out of append mode whatever Finish returns.
  // Without an append in progress the call succeeds and does nothing, which lets mclose call it
  // unconditionally.
  std::unique_ptr<TreeBuilder> builder = std::move(cb->engine->appending);
  if (!builder) return kOk;
  cb->engine->tree.ForgetDescents();
  return OrNoMemory([&] { return builder->Finish(); });
}

int bdeferadds(DbControlBlock* cb) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  Pager& p = *cb->engine->pager;
  if (!p.writable()) return kErrReadOnly;
  // Deferred adds need an empty tree, because bflushadds rebuilds it from the sorted entries
  // alone. Height 1 makes the root the only level, so its key count of 0 below proves there is
  // nothing to lose.
  if (p.fields().height != 1) return kErrBadArgument;
  return OrNoMemory([&] {
    uint8_t* root = nullptr;
    int rc = p.Get(p.fields().root, &root);
    if (rc != kOk) return rc;
    if (NodeKeyCount(root) != 0) return kErrBadArgument;
    std::string folder = p.path();
    os::NameStripFile(folder);
    cb->engine->deferred = std::make_unique<EntrySorter>(folder);
    return kOk;
  });
}

void bdefersource(DbControlBlock* cb, uint32_t node) {
  if (cb != nullptr && cb->engine != nullptr && cb->engine->deferred)
    cb->engine->deferred->set_tag(node);
}

int bflushadds(DbControlBlock* cb, int32_t* dropped_records, bool (*keep_going)(),
               const EntrySorter::VersionPolicy* versions) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (dropped_records != nullptr) *dropped_records = 0;
  // The sorter leaves the engine before any work starts, so deferred mode ends even when the flush
  // fails, and the sorter is freed on return.
  std::unique_ptr<EntrySorter> sorter = std::move(cb->engine->deferred);
  if (!sorter) return kOk;
  return OrNoMemory([&] {
    // The tree holds one empty leaf (bdeferadds): it is written anew,
    // bottom-up, from the sorted entries.
    TreeBuilder builder(cb->engine->pager.get());
    int rc = builder.Start();
    cb->engine->tree.ForgetDescents();
    if (rc != kOk) return rc;
    auto add = [&builder](const uint8_t* e) { return builder.Add(e); };
    auto drop = [dropped_records](const uint8_t* e) {
      // Counts dropped records, not entries: among kKeyRecords entries only one carrying kFlagLast
      // adds to the total. A record dropped as three chunks, with the flag on the last, counts
      // once.
      if (dropped_records != nullptr && e[kEntryKeyNumber] == kKeyRecords &&
          (EntryFlags(e) & kFlagLast) != 0) {
        ++*dropped_records;
      }
      return kOk;
    };
    auto going = [keep_going] { return keep_going == nullptr || keep_going(); };
    rc = versions != nullptr ? sorter->Drain(add, drop, going, *versions)
                             : sorter->Drain(add, drop, going);
    // Finish runs only after a complete Drain; otherwise the code from Drain is returned.
    return rc == kOk ? builder.Finish() : rc;
  });
}

// Sets the value in both the pager's fields and the block. If the block kept the old number, a
// later hdrupdte would copy it back over the new one. csetcnt does the same for the record count.
int csetrec(DbControlBlock* cb, int32_t next_record) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (!cb->engine->pager->writable()) return kErrReadOnly;
  cb->engine->pager->fields().next_record = next_record;
  cb->nextRecord = next_record;
  return kOk;
}

int csetcnt(DbControlBlock* cb, int32_t record_count) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  if (!cb->engine->pager->writable()) return kErrReadOnly;
  cb->engine->pager->fields().record_count = record_count;
  cb->recordCount = record_count;
  return kOk;
}

// Finishes an append but does not flush deferred adds; bflushadds has to be called before this for
// them to reach the tree.
int mclose(DbControlBlock* cb) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  // A tree being written is finished first, so that the file is whole; the
  // file is released whatever the close returns.
  int rc = bendappend(cb);
  const int closed = OrNoMemory([&] { return cb->engine->pager->Close(); });
  // The first failure wins: an error from finishing the tree is not replaced by the result of the
  // close.
  if (rc == kOk) rc = closed;
  // Must come before the delete, since it reads through the engine. The block thus keeps the final
  // header values after the file is closed.
  LoadBlock(cb);
  delete cb->engine;
  cb->engine = nullptr;
  return rc;
}

int mexlclose(DbControlBlock* cb) { return mclose(cb); }

int32_t NodeCountOf(const DbControlBlock* cb) {
  if (cb == nullptr || cb->engine == nullptr) return 0;
  const Pager& p = *cb->engine->pager;
  // What the file holds, never what its header claims: a truncated file's
  // header names nodes that diskread refuses.
  return int32_t(std::min<uint32_t>(p.nodes_on_disk(), INT32_MAX));
}

int ciunlink(const std::string& path) {
  // A file that does not exist counts as removed, so the call can be repeated without an error.
  if (os::RemoveFile(path) || errno == ENOENT) return 0;
  return kErrIo;
}

}  // namespace zem::btree
