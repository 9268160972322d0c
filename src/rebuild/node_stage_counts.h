// What the node stage of the last rebuild saw: the numbers a job needs to
// tell a clean repair from one that left something behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/btree/engine_records.h"
#include "platform/os/file_hold.h"

namespace zem::rebuild {

// What a stored leaf holds, read without trusting the node: the walk stops
// at the first entry that does not fit.
struct LeafContents {
  int32_t entries = 0;                // entries read
  std::vector<int32_t> records;       // records whose last chunk it holds (key 249)
  std::vector<uint32_t> catalog_ids;  // table ids of the catalog rows it holds
};
LeafContents ReadLeafContents(const btree::NodeRecord& node);

// A node the scan could not take as it should: a leaf whose entries could not
// all be taken, or a node that failed its checksum (its entries are taken but
// may be wrong).
struct NodeNote {
  int32_t node = 0;
  bool bad = false;       // some of its entries could not be taken
  bool checksum = false;  // it failed its checksum
  bool leaf = false;
  LeafContents contents;  // for a leaf
};

// Two leaves of the source held different versions of one record: entries
// with the same key number, record number and chunk but different bytes (a
// stale copy of a leaf that a crash left unmarked, say). The new file holds
// one version whole; the other's entries are kept here.
struct EntryConflict {
  int32_t record = 0;      // record number (the table id for a catalog row)
  int32_t key_number = 0;  // btree::kKeyRecords for a record, kKeyCatalogRows for a catalog row
  int32_t kept_node = 0;   // the leaf whose version the new file holds
  int32_t other_node = 0;  // the leaf whose version was left out
  bool by_tree = false;    // the source's tree leads to kept_node; else it was found first
  // The other version's entries as other_node holds them, back to back in
  // chunk order, native order (file_format.h, "Key entry"). Their data in
  // that order is the version's bytes when other_node holds every chunk.
  std::vector<uint8_t> other_entries;
};

// Which record numbers the scanned leaves hold a chunk of and which their
// index entries name: an index entry that names a record no leaf holds is a
// loss no count shows (its leaf is gone and the header's count was lowered
// to match). Kept at a byte per record number, below a limit.
class RecordPresence {
 public:
  // Forgets everything; numbers from 1 to `limit` - 1 are tracked.
  void Reset(std::size_t limit);
  // Notes the entries of one leaf (header in native order), read without
  // trusting the node: the walk stops at the first entry that does not fit.
  void NoteLeaf(const btree::NodeRecord& node);
  // True when an index entry names a record no leaf holds a chunk of, or
  // when a number could not be tracked (out of range): then only a full
  // reading of the file can tell.
  bool IndexMayNameMissingRecord() const;

 private:
  static constexpr uint8_t kHeld = 1;   // a chunk of the record was seen
  static constexpr uint8_t kNamed = 2;  // an index entry names it
  std::size_t limit_ = 0;
  std::vector<uint8_t> state_;  // two bits per number, four numbers a byte
  bool untracked_ = false;
};

// The kinds of per-node lines a node stage logs. Only the first
// kNodeLinesShown of each kind reach the log; the rest are counted and named
// in one line, and the salvage report lists every node.
enum NodeLineKind { kChecksumLine, kBadNodeLine, kByteRepairedLine, kNodeLineKinds };
inline constexpr int32_t kNodeLinesShown = 10;

struct NodeStageCounts {
  bool ran = false;                     // the scan started (set before the first node)
  int32_t header_records = 0;           // records the source's header claims
  int32_t found_records = 0;            // records the scan added to the new file
  int32_t nodes_read = 0;               // nodes read (every node or every leaf of the chain)
  std::vector<int32_t> bad_nodes;       // leaves whose entries could not all be taken
  std::vector<int32_t> checksum_nodes;  // nodes that failed their checksum (entries still taken)
  // Nodes that failed their checksum because of one damaged byte, which the
  // checksum named and which was put right: they count as sound.
  std::vector<int32_t> byte_repaired_nodes;
  int32_t checksum_leaves = 0;                // how many of them read as leaves
  int32_t doubtful_records = 0;               // records whose last chunk lay in such a node
  int32_t chain_cut_at = -1;                  // Compact: node at which a looping chain was cut
  bool mirror_found = false;                  // the source had an intact catalog mirror
  std::vector<uint32_t> tables_restored;      // table descriptions taken from the mirror
  std::vector<uint32_t> tables_from_sibling;  // .. from another file of the application
  int32_t tables = 0;                         // complete table descriptions in the new file
  std::vector<NodeNote> notes;                // every bad node and every node failing its checksum
  int32_t node_lines[kNodeLineKinds] = {};    // per-node lines of each kind, logged or held back
  // Per-node lines that were not logged, of one kind.
  int32_t held_lines(NodeLineKind kind) const {
    return node_lines[kind] > kNodeLinesShown ? node_lines[kind] - kNodeLinesShown : 0;
  }
  // Every version left out of a record that two leaves hold differently (one
  // per other leaf); each such record counts once in doubtful_records.
  std::vector<EntryConflict> conflicts;
  // The temporary file this run created (known once it exists): the job
  // takes and removes that file only, never one another job made under the
  // same name.
  os::FileIdentity temporary;
  // Set once the scan has ended: an index entry may name a record that no
  // leaf holds (see RecordPresence).
  bool index_may_name_missing_record = false;
  // The values of the source's header region that had to be restored from
  // its nodes, one line each ("magic restored", ...); empty when the region
  // was sound.
  std::vector<std::string> header_restored;
  // The byte order the source's nodes were read in, as a byte-order word read
  // natively (btree::IsNativeOrder); the node checksums decide it.
  uint32_t byte_order = 0;

  // Records the header claims that the scan did not find.
  int32_t missing_records() const {
    return found_records < header_records ? header_records - found_records : 0;
  }
  // True when the new file may lack or misstate something of the source. A
  // damaged internal node loses nothing by itself: the scan does not use it,
  // and a leaf whose level was damaged shows as missing records. A node that
  // failed its checksum and reads as a leaf matters only when entries were
  // taken from it (a zeroed node reads as an empty leaf).
  bool lossy() const {
    return missing_records() > 0 || !bad_nodes.empty() || checksum_leaves_with_entries() > 0 ||
           doubtful_records > 0 || chain_cut_at >= 0;
  }
  // Nodes that failed their checksum and held entries that were taken.
  int32_t checksum_leaves_with_entries() const {
    int32_t count = 0;
    for (const NodeNote& note : notes) {
      if (note.checksum && note.leaf && note.contents.entries > 0) ++count;
    }
    return count;
  }
  // Damaged nodes the new file does without: every node that failed its
  // checksum but held no entry that was taken.
  int32_t repaired_nodes() const {
    return int32_t(checksum_nodes.size()) - checksum_leaves_with_entries();
  }
};

}  // namespace zem::rebuild
