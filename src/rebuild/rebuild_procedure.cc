#include "rebuild/rebuild_procedure.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "channel/message_channel.h"
#include "platform/btree/catalog_repair.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/header_survey.h"
#include "platform/btree/node.h"
#include "platform/btree/node_repair.h"
#include "platform/btree/planned_reads.h"
#include "platform/os/file_hold.h"
#include "platform/os/file_io.h"
#include "platform/os/heap.h"
#include "platform/os/path_names.h"
#include "rebuild/key_schema.h"
#include "rebuild/leaf_order.h"
#include "rebuild/leaf_reinsert.h"
#include "rebuild/node_stage_counts.h"

namespace zem::rebuild {
namespace {

using namespace btree;
using channel::LogPrintf;
using channel::ReportProgress;

// The new file's key definitions: one per key number that has a type byte
// in the header, then the entry with key number 0 that ends the list.
constexpr int kKeyDescriptorCount = kHeaderKeyTypeCount + 1;

// Node caches: the source is read node by node past its cache, so it needs
// few. The new file is filled in key order (a Compact walks the leaves in
// that order; a Rebuild sorts its entries first), at the right edge only: a
// small cache holds that edge and writes full leaves out in long runs.
constexpr std::size_t kSourceCacheNodes = 256;
constexpr std::size_t kNewFileCacheNodes = 4096;
// A compact's read-ahead takes the tree's leaves this many at a time (4 MiB
// of node numbers).
constexpr std::size_t kLeavesReadAhead = std::size_t(1) << 20;
// The schema list holds at most one entry per key number.
constexpr int kMaxListEntries = kMaxKeyNumber;

bool RegularFileExists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool AnythingExists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

// A 32-bit header field, converted from the source's byte order.
int32_t HeaderInt(const uint8_t* header, std::size_t at, uint32_t byte_order) {
  int32_t v;
  std::memcpy(&v, header + at, sizeof v);
  return finteltol(v, byte_order);
}

// The one node record of the rebuild, alive as long as the program.
NodeRecord& RebuildNodeRecord() {
  static NodeRecord node;
  return node;
}

template <typename T>
T* Allocate(std::size_t size) {
  return static_cast<T*>(os::MemAlloc(os::kMemMoveableZeroed, size));
}

// Everything the procedure owns until its clean-up.
struct Resources {
  Resources(NodeStageCounts& counts, const std::string& sibling_file)
      : stage(counts), sibling(sibling_file) {}
  NodeStageCounts& stage;      // what the run found, for the caller
  const std::string& sibling;  // the file whose table descriptions may be taken, or empty
  char* temporary_name = nullptr;
  DbControlBlock* source = nullptr;
  DbControlBlock* target = nullptr;
  uint8_t* header = nullptr;
  KeyDescriptor* keys = nullptr;
  KeyDescriptor* list = nullptr;
  bool source_open = false;
  bool target_open = false;
  bool key_types_lost = false;  // the source's header holds no key type
  bool appending = false;       // the new file is written in key order

  ~Resources() {
    os::MemFree(temporary_name);
    if (source_open) mclose(source);
    os::MemFree(source);
    if (target_open) mexlclose(target);
    os::MemFree(target);
    os::MemFree(header);
    rbd_freeschema(list);
    os::MemFree(keys);
  }
};

// Nodes physically in the file behind `cb`: the bound of every per-node
// table, whatever the header claims.
std::size_t StoredNodeCount(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || st.st_size <= off_t(kHeaderRegionSize)) return 0;
  return std::size_t((st.st_size - off_t(kHeaderRegionSize) + off_t(kNodeSize) - 1) /
                     off_t(kNodeSize));
}

// True while lines of this kind may still be logged in this node stage;
// counts every line either way.
bool ShowNodeLine(NodeStageCounts& stage, NodeLineKind kind) {
  return ++stage.node_lines[kind] <= kNodeLinesShown;
}

// Notes a node that failed its checksum: its entries are still taken, but
// the records whose last chunk it holds are doubtful.
void NoteChecksumFailure(NodeStageCounts& stage, const NodeRecord& node, int32_t node_number,
                         std::vector<uint32_t>* catalog_ids) {
  stage.checksum_nodes.push_back(node_number);
  NodeNote& note = stage.notes.emplace_back();
  note.node = node_number;
  note.checksum = true;
  const bool show = ShowNodeLine(stage, kChecksumLine);
  if (NodeRecordLevel(node) != 0) {
    if (show) LogPrintf("Node %ld failed its checksum.\n", long(node_number));
    return;
  }
  note.leaf = true;
  note.contents = ReadLeafContents(node);
  catalog_ids->insert(catalog_ids->end(), note.contents.catalog_ids.begin(),
                      note.contents.catalog_ids.end());
  const int32_t records = int32_t(note.contents.records.size());
  ++stage.checksum_leaves;
  stage.doubtful_records += records;
  if (show) {
    LogPrintf("Node %ld failed its checksum: its %ld records are taken as read and may be wrong.\n",
              long(node_number), long(records));
  }
}

// Puts right a node that fails its checksum because of one damaged byte
// that the checksum names; such a node is as sound as one that passed.
bool PutRightOneByte(NodeStageCounts& stage, NodeRecord& node, int32_t node_number,
                     uint32_t byte_order) {
  NodeByteRepair what;
  if (!RepairOneByte(node.bytes, byte_order, &what)) return false;
  stage.byte_repaired_nodes.push_back(node_number);
  if (!ShowNodeLine(stage, kByteRepairedLine)) return true;
  if (what.checksum_field()) {
    LogPrintf("Node %ld failed its checksum: the damage lay in the checksum itself.\n",
              long(node_number));
  } else {
    LogPrintf("Node %ld failed its checksum: its byte %u was damaged and is put right.\n",
              long(node_number), unsigned(what.offset));
  }
  return true;
}

// Notes a leaf whose entries could not all be taken.
void NoteBadNode(NodeStageCounts& stage, const NodeRecord& node, int32_t node_number) {
  stage.bad_nodes.push_back(node_number);
  if (stage.notes.empty() || stage.notes.back().node != node_number) {
    NodeNote& note = stage.notes.emplace_back();
    note.node = node_number;
    note.leaf = true;
    note.contents = ReadLeafContents(node);
  }
  stage.notes.back().bad = true;
}

// Takes the table descriptions of the sibling file into the new file when
// the source's catalog and mirror left it none. Returns 0 or a code: a
// sibling that cannot be read or whose key types differ fails the stage.
int AdoptSiblingCatalog(const std::string& sibling_file, const uint8_t* source_header,
                        bool key_types_lost, DbControlBlock* target, CatalogRepair* repair) {
  const char* sibling_path = sibling_file.c_str();
  DbControlBlock sibling{};
  int code = _bopen(&sibling, sibling_path, kOpenRead, 1, kSourceCacheNodes);
  if (code != 0) {
    LogPrintf("Error %d opening %s for its table descriptions.\n", code, sibling_path);
    return code;
  }
  std::map<int, uint8_t> types;
  code = CatalogKeyTypes(&sibling, &types);
  // A header that lost its key types has nothing to compare with.
  if (code == 0 && !key_types_lost) {
    if (const int key = KeyTypeConflict(source_header, types); key != 0) {
      LogPrintf("The table descriptions of %s do not suit this file: key %d has another type.\n",
                sibling_path, key);
      code = kErrSchema;
    }
  }
  if (code == 0) code = AdoptCatalogFromSibling(&sibling, target, repair);
  mclose(&sibling);
  if (code != 0) {
    if (code != kErrSchema)
      LogPrintf("Error %d taking the table descriptions of %s\n", code, sibling_path);
    return code;
  }
  for (uint32_t id : repair->restored_table_ids) {
    LogPrintf("Description of table %lu taken from %s.\n", (unsigned long)id, sibling_path);
  }
  return 0;
}

// Takes the table descriptions that the scan did not bring back whole from
// the source's catalog mirror (or, with neither left, from the sibling file),
// sets the key types a destroyed header lost, and records how many
// descriptions the new file holds. Returns 0 or an engine code.
int RestoreCatalog(NodeStageCounts& stage, const std::string& sibling, DbControlBlock* source,
                   const uint8_t* source_header, DbControlBlock* target,
                   const std::vector<uint32_t>& doubtful_tables, bool key_types_lost) {
  CatalogRepair repair;
  int code = RepairCatalogFromMirror(source, target, doubtful_tables, &repair);
  if (code != 0) {
    LogPrintf("Error %d restoring the table descriptions\n", code);
    return code;
  }
  stage.mirror_found = repair.source_had_mirror;
  stage.tables_restored = repair.restored_table_ids;
  for (uint32_t id : repair.restored_table_ids) {
    LogPrintf("Description of table %lu restored from the catalog mirror.\n", (unsigned long)id);
  }
  if (repair.complete_rows == 0 && !sibling.empty()) {
    code = AdoptSiblingCatalog(sibling, source_header, key_types_lost, target, &repair);
    if (code != 0) return code;
    stage.tables_from_sibling = repair.restored_table_ids;
  }
  stage.tables = repair.complete_rows;
  if (key_types_lost) {
    std::vector<int> keys;
    code = SetKeyTypesFromCatalog(target, &keys);
    if (code != 0) {
      LogPrintf("Error %d restoring the key types\n", code);
      return code;
    }
    LogPrintf("Header: key types restored from the table descriptions (%lu keys).\n",
              (unsigned long)keys.size());
    stage.header_restored.push_back("key types restored from the table descriptions");
  }
  return 0;
}

// A node of the source that the disk could not read: the stage stops, since
// going on would silently drop every record the node and those after it hold.
int32_t LogReadError(int code, int32_t node_number) {
  LogPrintf("Error %d reading node %ld of the old database: the disk could not read it.\n", code,
            long(node_number));
  return kRebuildNoSource;
}

}  // namespace

namespace {

// The stage's result when adding the entries of node `node_number` to the
// new file failed with engine code `added` (the new file's fault: memory, the
// disk).
int32_t FailedAdd(int added, int32_t node_number) {
  if (added == kErrNoMemory) {
    LogPrintf("Out of memory.\n");
    return kRebuildNoMemory;
  }
  LogPrintf("Error %d adding the entries of node %ld to the new file\n", added, long(node_number));
  return kRebuildBadNewFile;
}

// Adds a leaf's entries to the new file. A leaf that failed its checksum may
// hold a damaged record number: one at or beyond the source's next record
// number does not raise the new file's (the transfer leaves such a record
// out and keeps its bytes). An entry the leaf cannot give marks it bad; a
// failure of the new file itself (the disk, memory) ends the stage: 0 or
// the stage's result code.
int32_t TakeLeaf(NodeRecord& node, int32_t node_number, bool checksum_ok, Resources& resources,
                 int32_t* highest, int32_t* total) {
  int32_t node_highest = checksum_ok ? *highest : 0;
  // A rebuild's entries carry their node to the flush, which tells two
  // versions of a record apart by it.
  bdefersource(resources.target, uint32_t(node_number));
  // A file written in key order takes a leaf's entries as they lie.
  const int added = resources.appending
                        ? AddLeafInKeyOrder(&node, resources.target, &node_highest, total)
                        : rbd_addall(&node, resources.target, &node_highest, total);
  if (added == kErrNoMemory || added == kErrIo || added == kErrDiskFull) {
    return FailedAdd(added, node_number);
  }
  if (checksum_ok || node_highest < resources.source->nextRecord) {
    *highest = std::max(*highest, node_highest);
  } else if (node_highest > *highest) {
    LogPrintf(
        "Record %ld in node %ld lies beyond the source's next record number: not used "
        "for the new one.\n",
        long(node_highest), long(node_number));
  }
  if (added != 0) {
    if (ShowNodeLine(resources.stage, kBadNodeLine)) {
      LogPrintf("\nBad node: %ld\n", long(node_number));
    }
    NoteBadNode(resources.stage, node, node_number);
  }
  return 0;
}

// A stage's answer: empty to go on, else the procedure's result (0 also
// after a cancel, which the caller tells by the cancel event).
using StageEnd = std::optional<int32_t>;

int32_t OutOfMemory() {
  LogPrintf("Out of memory.\n");
  return kRebuildNoMemory;
}

// What the scan of the source's nodes brought into the new file.
struct ScanTotals {
  int32_t highest = 0;                    // the highest record number taken
  int32_t total = 0;                      // records taken
  std::vector<uint32_t> doubtful_tables;  // catalog rows in nodes that failed their checksum
  RecordPresence presence;                // records held and named, by number
};

// Record numbers the presence check tracks: up to the source's next record
// number, within what the nodes on disk could name densely; a number past
// that makes the job read its result in full instead.
std::size_t TrackedRecordNumbers(int32_t next_record, std::size_t stored_nodes) {
  constexpr std::size_t kEntriesPerNode = 128;
  constexpr std::size_t kFloor = std::size_t(1) << 20;
  const std::size_t dense = std::max(stored_nodes * kEntriesPerNode, kFloor);
  const std::size_t next = next_record > 0 ? std::size_t(next_record) : 0;
  return std::min(next, dense) + 1;
}

// The temporary name, the source's path with the extension "$$$"; a file
// already there that cannot be removed ends the stage.
StageEnd NameTemporary(const char* path, Resources& resources) {
  std::string temporary = path;
  os::NameStripExtension(temporary);
  os::NameAppendExtension(temporary, "$$$");
  resources.temporary_name = Allocate<char>(temporary.size() + 1);
  if (resources.temporary_name == nullptr) return OutOfMemory();
  std::memcpy(resources.temporary_name, temporary.c_str(), temporary.size() + 1);
  // Only a file that no process holds is a leftover of an interrupted job:
  // a held one belongs to a job running now, whose file this run must not
  // take away (two sources whose names differ only in the extension share
  // the temporary name).
  std::string error;
  if (os::RemoveUnheldFile(temporary, &error) == os::Removal::kHeld) {
    LogPrintf("The temporary file %s belongs to a job running now.\n", resources.temporary_name);
    return kRebuildBadNewFile;
  }
  if (AnythingExists(resources.temporary_name)) {
    LogPrintf("Can't use file name %s.\n", resources.temporary_name);
    return kRebuildBadNewFile;
  }
  return {};
}

// Opens the source read-only. A header region that cannot be trusted is
// rebuilt from the source's nodes for a rebuild, which reads every node; a
// compact, which follows the tree the header leads to, refuses the file.
StageEnd OpenSourceFile(const char* path, int compact, Resources& resources, HeaderSurvey* survey) {
  int code = SurveyHeader(path, survey);
  if (code == 0 && survey->repaired()) {
    if (compact != 0) {
      LogPrintf("The header of %s is damaged: Rebuild repairs it.\n", path);
      return kRebuildFailed;
    }
    LogPrintf("The header of %s is damaged: it is restored from the file's nodes.\n", path);
    for (const std::string& line : survey->restored) LogPrintf("Header: %s.\n", line.c_str());
    resources.stage.header_restored = survey->restored;
    code = bopenregion(resources.source, path, survey->region.data(), kSourceCacheNodes);
  } else if (code == 0) {
    code = _bopen(resources.source, path, kOpenRead, 1, kSourceCacheNodes);
  }
  if (code == kErrNoMemory) return OutOfMemory();
  if (code != 0) {
    LogPrintf("Error %d opening database %s.\n", code, path);
    return code;
  }
  resources.source_open = true;
  return {};
}

// Opens the source read-only, takes its key schema and reads its header.
StageEnd OpenSource(const char* path, int compact, Resources& resources) {
  resources.source = Allocate<DbControlBlock>(sizeof(DbControlBlock));
  if (resources.source == nullptr) return OutOfMemory();
  resources.target = Allocate<DbControlBlock>(sizeof(DbControlBlock));
  if (resources.target == nullptr) return OutOfMemory();
  HeaderSurvey survey;
  if (StageEnd end = OpenSourceFile(path, compact, resources, &survey)) return end;
  resources.key_types_lost = survey.key_types_lost;

  if (rbd_getschema(resources.source, path, &resources.list, SCHEMA_SIGNATURE, SCHEMA_VERSION) !=
      0) {
    return kRebuildFailed;
  }
  for (int i = 0; i < kMaxListEntries && resources.list[i].keyNumber != 0; ++i) {
    resources.source->keySegments[resources.list[i].keyNumber] = resources.list[i].segments;
  }
  csetfile(resources.source, 0);

  resources.header = Allocate<uint8_t>(kFileHeaderSize);
  if (resources.header == nullptr) return OutOfMemory();
  if (survey.repaired()) {
    // The file's own bytes are what was judged damaged.
    std::memcpy(resources.header, survey.region.data(), kFileHeaderSize);
    return {};
  }
  if (fileSeek(resources.source, 0, 0, 0) != 0) {
    LogPrintf("fileSeek failed.\n");
    return kRebuildFailed;
  }
  if (ciread(resources.source, resources.header, int(kFileHeaderSize)) != 0) {
    LogPrintf("ciread failed.\n");
    return kRebuildFailed;
  }
  return {};
}

// The source's header values pass over to the new file as they are stored.
void PassHeaderValues(Resources& resources) {
  DbControlBlock& target = *resources.target;
  target.nextRecord = HeaderInt(resources.header, kHdrNextRecord, resources.source->byteOrder);
  target.carriedValue = HeaderInt(resources.header, kHdrCarried, resources.source->byteOrder);
  target.recordCount = HeaderInt(resources.header, kHdrRecordCount, resources.source->byteOrder);
  target.newFileFlag = 1;
  csetfile(resources.target, 0);
  target.customLength = HeaderInt(resources.header, kHdrCustomLength, resources.source->byteOrder);
  std::memset(resources.header + kCustomZeroedByRebuild, 0, kCustomZeroedByRebuildSize);
  if (target.customLength >= 1 && target.customLength <= int32_t(kCustomHeaderSize)) {
    std::memcpy(target.customHeader, resources.header, std::size_t(target.customLength));
  } else {
    target.customLength = 0;
  }
  hdrupdte(resources.target);
}

// Creates the temporary file with the source's key types and schema, and
// passes the header values over as they are stored.
StageEnd CreateTarget(int compact, bool append, Resources& resources) {
  const int format = resources.header[kHdrFormat] == 1 ? 1 : 3;
  if (resources.keys == nullptr) {
    resources.keys = Allocate<KeyDescriptor>(kKeyDescriptorCount * sizeof(KeyDescriptor));
  }
  if (resources.keys == nullptr) return OutOfMemory();
  for (int k = 1; k <= kHeaderKeyTypeCount; ++k) {
    resources.keys[k - 1] =
        KeyDescriptor{uint8_t(k), resources.header[kHdrKeyTypes + std::size_t(k)], nullptr};
  }
  for (int i = 0; i < kMaxListEntries && resources.list[i].keyNumber != 0; ++i) {
    int n = resources.list[i].keyNumber;
    if (n >= 1 && n < kKeyDescriptorCount)
      resources.keys[n - 1].segments = resources.list[i].segments;
  }

  // A compact's file becomes the result; a rebuild's is read by the
  // transfer and then removed (after a crash, the next job removes it).
  const int mode = compact != 0 ? kOpenRead : kOpenRead | kCreateScratch;
  int code = bcreate(resources.target, resources.temporary_name, mode, format, resources.keys,
                     kNewFileCacheNodes);
  if (code == kErrNoMemory) return OutOfMemory();
  if (code != 0) {
    LogPrintf("Error creating new database\n");
    return kRebuildBadNewFile;
  }
  resources.target_open = true;
  // The new file is locked from its creation on: the name leads to it. Read
  // without allocating, so that the job can always tell its file.
  struct stat made {};
  if (::stat(resources.temporary_name, &made) == 0) {
    resources.stage.temporary =
        os::FileIdentity{uint64_t(made.st_dev), uint64_t(made.st_ino), true};
  }
  // A rebuild finds entries in file order, not key order: they are sorted
  // first and the new tree is written from them, packed full. A compact
  // finds them in key order along the leaf chain, a rebuild whose leaves
  // could be planned (LeafPlan) in the plan's order: both write them as they
  // come.
  code = append ? bappendadds(resources.target) : bdeferadds(resources.target);
  resources.appending = append;
  if (code == kErrNoMemory) return OutOfMemory();
  if (code != 0) {
    LogPrintf("Error creating new database\n");
    return kRebuildBadNewFile;
  }

  PassHeaderValues(resources);
  return {};
}

// The first node to read: node 0 for a rebuild, which reads every node in
// file order; the first leaf of the chain for a compact.
StageEnd FindFirstNode(int compact, Resources& resources, int32_t* first) {
  NodeRecord& node = RebuildNodeRecord();
  *first = 0;
  if (compact != 0) {
    LogPrintf("Packing data at the leaf nodes\n");
    int32_t n = int32_t(resources.source->rootNode);
    bool read = noderead(resources.source, &node, n) == 0;
    for (int depth = 0; read && NodeRecordLevel(node) != 0; ++depth) {
      read = depth < kMaxTreeHeight &&
             noderead(resources.source, &node, int32_t(NodeRecordDownLink(node))) == 0;
    }
    if (!read) {
      LogPrintf("Error reading root node\n");
      return kRebuildNoSource;
    }
    *first = NodeRecordNumber(node);
  } else {
    LogPrintf("Rebuilding the leaf nodes\n");
  }
  return {};
}

// Where the scan of the source's nodes stands.
struct ScanState {
  int32_t leaves = 0;
  // Nodes the chain walk has read, sized by the nodes really on disk, never
  // by the header's count: a damaged header cannot make the job allocate
  // more. Empty for a scan in file order.
  std::vector<bool> visited;
  std::vector<int32_t> doubtful_leaves;  // leaves that failed their checksum, taken last
};

// A chain walk that comes back to a node it has visited, or leaves the
// nodes on disk, is cut there: true (after a line) when `node_number` ends it.
bool ChainCutAt(int32_t node_number, ScanState& scan, Resources& resources) {
  if (std::size_t(node_number) < scan.visited.size() && !scan.visited[std::size_t(node_number)]) {
    scan.visited[std::size_t(node_number)] = true;
    return false;
  }
  LogPrintf("\nLeaf chain cut at node %ld: it leads back to a node already read.\n",
            long(node_number));
  resources.stage.chain_cut_at = node_number;
  return true;
}

// Checks the node just read (putting right one damaged byte) and takes a
// sound leaf's entries; a leaf that failed its checksum waits for the end.
// `position` is where the stage stands, counted in nodes; `sealed` whether
// the node passes its checksum, when that was checked already.
StageEnd TakeNode(NodeRecord& node, int32_t node_number, int32_t position,
                  std::optional<bool> sealed, ScanState& scan, Resources& resources,
                  ScanTotals* totals) {
  ++resources.stage.nodes_read;
  if (!sealed) sealed = NodeChecksumOk(node.bytes, resources.source->byteOrder);
  const bool checksum_ok =
      *sealed || PutRightOneByte(resources.stage, node, node_number, resources.source->byteOrder);
  nodetonative(&node, resources.source->byteOrder);
  if (!checksum_ok)
    NoteChecksumFailure(resources.stage, node, node_number, &totals->doubtful_tables);
  if (NodeRecordLevel(node) != 0) return {};
  ++scan.leaves;
  if (ReportProgress(position, scan.leaves) == 0) return 0;
  // The leaves that failed their checksum are taken last: an entry they
  // hold that a sound leaf holds too (a damaged record number that now
  // names another record) is then the one refused as a duplicate.
  totals->presence.NoteLeaf(node);
  if (!checksum_ok) {
    scan.doubtful_leaves.push_back(node_number);
    return {};
  }
  if (const int32_t taken =
          TakeLeaf(node, node_number, true, resources, &totals->highest, &totals->total);
      taken != 0) {
    return taken;
  }
  return {};
}

// Takes the entries of the leaves that failed their checksum, noted already
// on the first pass.
StageEnd TakeDoubtfulLeaves(NodeRecord& node, const ScanState& scan, Resources& resources,
                            ScanTotals* totals) {
  for (int32_t node_number : scan.doubtful_leaves) {
    if (const int read = diskread(resources.source, &node, node_number); read != 0) {
      return read == kErrNoMemory ? OutOfMemory() : LogReadError(read, node_number);
    }
    nodetonative(&node, resources.source->byteOrder);
    if (const int32_t taken =
            TakeLeaf(node, node_number, false, resources, &totals->highest, &totals->total);
        taken != 0) {
      return taken;
    }
  }
  return {};
}

// What every scan notes of the source before it reads a node.
void StartScan(const char* path, Resources& resources, ScanTotals* totals) {
  resources.stage.header_records = resources.source->recordCount;
  resources.stage.byte_order = resources.source->byteOrder;
  resources.stage.ran = true;
  totals->presence.Reset(TrackedRecordNumbers(resources.source->nextRecord, StoredNodeCount(path)));
}

// A planned leaf as TakeNode takes a sound one: false, with nothing taken,
// when it cannot go in whole after the leaf before (the plan is broken).
bool TakePlannedLeaf(NodeRecord& node, int32_t position, ScanState& scan, Resources& resources,
                     ScanTotals* totals, StageEnd* end) {
  ++scan.leaves;
  if (ReportProgress(position, scan.leaves) == 0) {
    *end = 0;
    return true;
  }
  int32_t added = 0;
  int32_t highest = totals->highest, total = totals->total;
  if (!AddLeafAsRuns(node, resources.target, &highest, &total, &added)) return false;
  ++resources.stage.nodes_read;
  totals->presence.NoteLeaf(node);
  totals->highest = highest;
  totals->total = total;
  if (added != 0) *end = FailedAdd(added, NodeRecordNumber(node));
  return true;
}

// Where a planned scan stands: the leaves taken of how many, and the nodes
// of the file, for its progress.
struct PlannedScan {
  ScanState scan;
  int64_t taken = 0;
  int64_t leaves = 0;
  int64_t nodes = 0;
};

// Takes the next leaf of a plan, read into `node` (`sealed`: it passes its
// checksum). *broken when it breaks the plan.
StageEnd TakeNextPlanned(NodeRecord& node, bool sealed, PlannedScan& planned, Resources& resources,
                         ScanTotals* totals, bool* broken) {
  // Progress as far through the file's nodes as the leaves taken are
  // through its leaves.
  const auto position = int32_t(++planned.taken * planned.nodes / planned.leaves);
  if (ReportProgress(position, 0) == 0) return 0;
  StageEnd end;
  if (!sealed || !TakePlannedLeaf(node, position, planned.scan, resources, totals, &end)) {
    *broken = true;
    return {};
  }
  return end;
}

// Reads `nodes` in that order (read ahead) and hands each to `take` (with
// whether it passes its checksum), until `take` ends the stage or the plan
// is *broken.
template <typename Take>
StageEnd ReadPlanned(std::vector<int32_t> nodes, Resources& resources, const bool* broken,
                     Take take) {
  NodeRecord& node = RebuildNodeRecord();
  PlannedReads reads(resources.source, std::move(nodes));
  while (!reads.done()) {
    bool sealed = false;
    const int read = reads.Next(&node, &sealed);
    if (read == kErrNoMemory) return OutOfMemory();
    if (read != 0) return LogReadError(read, reads.last_node());
    if (StageEnd end = take(node, sealed); end || *broken) return end;
  }
  return {};
}

// Takes the leaves with entries as the source's tree leads to them, read
// ahead a part at a time: *broken also when the tree leads to a node that is
// no leaf, or not to every leaf with entries once (`expected` of them).
StageEnd TakeLeavesAlongTree(int64_t expected, PlannedScan& planned, Resources& resources,
                             ScanTotals* totals, bool* broken) {
  LeavesAlongTree along(resources.source);
  int64_t met = 0;
  auto take = [&](NodeRecord& node, bool sealed) -> StageEnd {
    // Leaves without entries are taken with the others of their kind.
    if (sealed && NodeRecordLevel(node) == 0 && NodeRecordKeyCount(node) == 0) return {};
    if (!sealed || NodeRecordLevel(node) != 0 || ++met > expected) {
      *broken = true;
      return {};
    }
    return TakeNextPlanned(node, sealed, planned, resources, totals, broken);
  };
  for (std::vector<int32_t> part = along.Next(kLeavesReadAhead); !part.empty();
       part = along.Next(kLeavesReadAhead)) {
    if (StageEnd end = ReadPlanned(std::move(part), resources, broken, take); end || *broken) {
      return end;
    }
  }
  if (met != expected) *broken = true;
  return {};
}

// The scan of a rebuild whose leaves were planned: every leaf in the plan's
// order, so that the new file receives the entries in key order. *broken
// tells a plan the leaves do not keep (a leaf that now fails its checksum or
// does not end below the next one's first key, or a tree that does not lead
// through every leaf): the new file must then be made anew by a scan in file
// order. Nothing is logged before that is known.
StageEnd ScanPlannedLeaves(const char* path, LeafPlan plan, Resources& resources,
                           ScanTotals* totals, bool* broken) {
  StartScan(path, resources, totals);
  resources.stage.nodes_read += plan.other_nodes;
  PlannedScan planned;
  planned.leaves = plan.tree_leaves + int64_t(plan.leaves.size());
  planned.nodes = planned.leaves + plan.other_nodes;
  if (plan.along_tree) {
    if (StageEnd end = TakeLeavesAlongTree(plan.tree_leaves, planned, resources, totals, broken);
        end || *broken) {
      return end;
    }
  }
  return ReadPlanned(std::move(plan.leaves), resources, broken, [&](NodeRecord& node, bool sealed) {
    return TakeNextPlanned(node, sealed, planned, resources, totals, broken);
  });
}

// Starts the node stage's file anew, empty and filled by a sort, after a
// plan that broke: what the run found so far is forgotten.
StageEnd RestartSorted(const NodeStageCounts& before, Resources& resources, ScanTotals* totals) {
  resources.target_open = false;
  const int closed = mexlclose(resources.target);
  std::memset(resources.target, 0, sizeof *resources.target);
  if (closed != 0 || !os::RemoveFile(resources.temporary_name)) {
    LogPrintf("Error creating new database\n");
    return kRebuildBadNewFile;
  }
  resources.stage = before;
  *totals = ScanTotals{};
  return CreateTarget(0, false, resources);
}

// The scan: takes the entries of every leaf into the new file, in file order
// or (`compact`) along the leaf chain from `first`.
StageEnd ScanNodes(const char* path, int compact, int32_t first, Resources& resources,
                   ScanTotals* totals) {
  NodeRecord& node = RebuildNodeRecord();
  ScanState scan;
  scan.visited.assign(compact != 0 ? StoredNodeCount(path) : 0, false);
  StartScan(path, resources, totals);
  // A compact reads ahead the leaves its tree leads to, a part at a time, as
  // long as the chain goes the same way.
  std::optional<LeavesAlongTree> along;
  std::optional<PlannedReads> ahead;
  if (compact != 0) {
    along.emplace(resources.source);
    ahead.emplace(resources.source, along->Next(kLeavesReadAhead));
  }
  for (int32_t node_number = first;;) {
    if (ahead && ahead->done()) {
      ahead.reset();
      std::vector<int32_t> leaves = along->Next(kLeavesReadAhead);
      if (!leaves.empty()) ahead.emplace(resources.source, std::move(leaves));
    }
    // The end of the file (or of the chain) ends the scan; a node the disk
    // cannot read ends the job, since every leaf after it would be dropped.
    if (ahead && !ahead->NextIs(node_number)) ahead.reset();
    std::optional<bool> sealed;
    bool sealed_ahead = false;
    const int read =
        ahead ? ahead->Next(&node, &sealed_ahead) : diskread(resources.source, &node, node_number);
    if (ahead) sealed = sealed_ahead;
    if (read == kErrNodeRange) break;
    if (read == kErrNoMemory) return OutOfMemory();
    if (read != 0) return LogReadError(read, node_number);
    if (compact != 0 && ChainCutAt(node_number, scan, resources)) break;
    if (ReportProgress(node_number, 0) == 0) return 0;
    if (StageEnd end = TakeNode(node, node_number, node_number, sealed, scan, resources, totals))
      return end;
    node_number = compact != 0 ? int32_t(NodeRecordNextLeaf(node)) : node_number + 1;
  }
  return TakeDoubtfulLeaves(node, scan, resources, totals);
}

// A rebuild's entries were sorted on the way: they go into the new tree now.
// Counts and logs the versions of records that two leaves held differently
// and that the flush left out, then keeps them in stage.conflicts.
void NoteConflicts(NodeStageCounts& stage, std::vector<EntryConflict> conflicts) {
  for (std::size_t i = 0; i < conflicts.size(); ++i) {
    const EntryConflict& c = conflicts[i];
    const bool same_record =
        i > 0 && conflicts[i - 1].record == c.record && conflicts[i - 1].key_number == c.key_number;
    if (same_record) continue;
    // A record whose last chunk lay in a leaf that failed its checksum is
    // counted doubtful already.
    const bool counted =
        c.key_number == kKeyRecords &&
        std::any_of(stage.notes.begin(), stage.notes.end(), [&](const NodeNote& note) {
          const std::vector<int32_t>& records = note.contents.records;
          return note.checksum && note.leaf &&
                 std::find(records.begin(), records.end(), c.record) != records.end();
        });
    if (!counted) ++stage.doubtful_records;
    std::string what = "Record " + std::to_string(c.record);
    if (c.key_number == kKeyCatalogRows) {
      what = "Catalog row " + std::to_string(c.record);
    } else if (c.key_number != kKeyRecords) {
      what = "Key " + std::to_string(c.key_number) + " of record " + std::to_string(c.record);
    }
    LogPrintf(
        "%s: two leaves hold different versions (nodes %ld and %ld); the one in node %ld is "
        "kept.\n",
        what.c_str(), long(std::min(c.kept_node, c.other_node)),
        long(std::max(c.kept_node, c.other_node)), long(c.kept_node));
  }
  stage.conflicts.insert(stage.conflicts.end(), std::make_move_iterator(conflicts.begin()),
                         std::make_move_iterator(conflicts.end()));
}

// The code of a failed write of the new tree as the stage answers it.
StageEnd TreeWriteFailed(int code) {
  if (code == kErrNoMemory) return OutOfMemory();
  LogPrintf("Error %d writing the new index tree\n", code);
  return kRebuildBadNewFile;
}

StageEnd FlushEntries(bool appended, Resources& resources, ScanTotals* totals) {
  if (appended) {
    // The tree written while the leaves were read in key order is finished.
    const int code = bendappend(resources.target);
    return code == 0 ? StageEnd{} : TreeWriteFailed(code);
  }
  int32_t dropped = 0;
  // Two leaves that hold a record in different versions (a stale copy of a
  // leaf, say): the version the source's tree leads to is kept where the
  // tree can tell, else the one found first (sound leaves were read in file
  // order, those failing their checksum last). The record is doubtful.
  std::vector<EntryConflict> conflicts;
  uint32_t tree_leaf = kNoNode;  // where the tree leads for the record being settled
  EntrySorter::VersionPolicy versions;
  versions.choose = [&](const uint8_t* entry, const std::vector<uint32_t>&) {
    tree_leaf = SourceLeafFor(resources.source, entry);
    return tree_leaf;
  };
  versions.conflict = [&](const EntrySorter::VersionConflict& c) {
    EntryConflict& out = conflicts.emplace_back();
    out.record = EntryRecord(c.entry);
    out.key_number = c.entry[kEntryKeyNumber];
    out.kept_node = int32_t(c.kept);
    out.other_node = int32_t(c.other);
    out.by_tree = c.kept == tree_leaf;
    out.other_entries = c.other_entries;
    return 0;
  };
  const int code = bflushadds(
      resources.target, &dropped, [] { return !channel::CancelEvent.IsSet(); }, &versions);
  if (code == kErrCancelled) return 0;
  if (code != 0) return TreeWriteFailed(code);
  // Entries found twice count once, as the add of the second would have
  // been refused; so do the versions left out.
  totals->total -= dropped;
  NoteConflicts(resources.stage, std::move(conflicts));
  return {};
}

// Restores the table descriptions, closes the source, sets the new file's
// next record number and record count, and closes it: the procedure's result.
int32_t FinishTarget(Resources& resources, const ScanTotals& totals) {
  resources.stage.found_records = totals.total;
  resources.stage.index_may_name_missing_record = totals.presence.IndexMayNameMissingRecord();
  int code = RestoreCatalog(resources.stage, resources.sibling, resources.source, resources.header,
                            resources.target, totals.doubtful_tables, resources.key_types_lost);
  if (code == kErrNoMemory) return OutOfMemory();
  if (code != 0) return kRebuildFailed;

  code = mclose(resources.source);
  resources.source_open = false;
  if (code != 0) LogPrintf("Error closing old database\n");

  int32_t next = totals.highest + 1;
  if (resources.source->nextRecord < next) {
    LogPrintf("\nWARNING: next record number in output file set to %ld\n", long(next));
  } else {
    next = resources.source->nextRecord;
  }
  code = csetrec(resources.target, next);
  if (code != 0) {
    LogPrintf("Error %d setting next record #\n", code);
    return kRebuildFailed;
  }
  if (totals.total != resources.source->recordCount) {
    LogPrintf("\nWARNING: record count in output file set to %ld, old value %ld\n",
              long(totals.total), long(resources.source->recordCount));
  }
  code = csetcnt(resources.target, totals.total);
  if (code != 0) {
    LogPrintf("Error %d setting record count\n", code);
    return kRebuildFailed;
  }
  code = mclose(resources.target);
  resources.target_open = false;
  if (code == kErrNoMemory) return OutOfMemory();
  if (code != 0) {
    LogPrintf("Error closing new database\n");
    return kRebuildBadNewFile;
  }
  return 0;
}

int32_t Rebuild(EngineContext* context, const NodeStageRequest& request, NodeStageCounts* counts) {
  *counts = NodeStageCounts{};
  const char* path = request.path;
  const int compact = request.compact;
  if (context == nullptr || path == nullptr || path[0] == '\0') return kRebuildBadArguments;
  if (!RegularFileExists(path)) return kRebuildNoSource;

  Resources resources(*counts, request.schema_sibling);
  int32_t first = 0;
  ScanTotals totals;
  if (StageEnd end = NameTemporary(path, resources)) return *end;
  if (StageEnd end = OpenSource(path, compact, resources)) return *end;
  std::optional<LeafPlan> plan;
  if (compact == 0) {
    plan = PlanLeafOrder(
        resources.source, [] { return !channel::CancelEvent.IsSet(); }, request.leaf_plan_memory);
  }
  const bool append = compact != 0 || plan.has_value();
  if (StageEnd end = CreateTarget(compact, append, resources)) return *end;
  if (StageEnd end = FindFirstNode(compact, resources, &first)) return *end;
  bool broken = false;
  const NodeStageCounts before = resources.stage;
  if (StageEnd end = plan ? ScanPlannedLeaves(path, std::move(*plan), resources, &totals, &broken)
                          : ScanNodes(path, compact, first, resources, &totals)) {
    return *end;
  }
  if (broken) {
    if (StageEnd end = RestartSorted(before, resources, &totals)) return *end;
    if (StageEnd end = ScanNodes(path, 0, 0, resources, &totals)) return *end;
  }
  if (StageEnd end = FlushEntries(resources.appending, resources, &totals)) return *end;
  return FinishTarget(resources, totals);
}

}  // namespace

int32_t RebuildIndexTree(EngineContext* context, const NodeStageRequest& request,
                         NodeStageCounts* counts) {
  try {
    return Rebuild(context, request, counts);
  } catch (const std::bad_alloc&) {
    LogPrintf("Out of memory.\n");
    return kRebuildNoMemory;
  }
}

int32_t rbd_rebuild(EngineContext* context, const char* path, int compact) {
  NodeStageCounts counts;
  return RebuildIndexTree(context, NodeStageRequest{path, compact, {}}, &counts);
}

}  // namespace zem::rebuild
