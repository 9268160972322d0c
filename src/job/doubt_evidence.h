// Evidence on the records a salvage would otherwise call doubtful or lost:
// one pass over the source's nodes, read raw by offset, that keeps the index
// entries of sound leaves (a leaf whose checksum passes, or that one damaged
// byte explains and RepairOneByte puts right) naming those records. A
// doubtful record whose every index key such an entry holds has its indexed
// values confirmed (it stays doubtful: its other values are not seen); a
// record that only index entries name and no sound leaf does is a damaged
// index entry, not a lost record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zem::job {

// An index entry whose record number was damaged: it names a record that
// never existed.
struct DamagedIndexEntry {
  int32_t record = 0;  // the record number as read
  int key_number = 0;  // 0 when no leaf of the source was seen holding it
  int32_t node = -1;   // the leaf that holds it, when known
  std::string table;   // the table whose index the key number belongs to
};

struct DoubtQuestion {
  std::string nodes_file;    // the source, whose nodes are read
  uint32_t byte_order = 0;   // the order its nodes were read in (btree::IsNativeOrder)
  std::string records_file;  // the file the records were transferred from
  // Records doubtful because their last chunk lay in a leaf that failed its
  // checksum.
  std::vector<int32_t> doubtful;
  // Records of which no chunk survives, with the table whose index names them.
  std::map<int32_t, std::string> no_chunks;
  // Records of which two leaves held different versions: never confirmed.
  std::vector<int32_t> other_versions;
};

struct DoubtEvidence {
  // Doubtful records whose indexed values are confirmed: the records file holds them, their table
  // has an index, every index key derived from their values is held by a sound leaf of the source
  // under their number, and no other version of them exists. Only indexed values are compared: a
  // changed byte of a column no index covers goes unseen. Rising.
  std::vector<int32_t> confirmed;
  // Records that only index entries name and that are no loss: their number
  // is at or beyond the records file's next record number, or no sound leaf
  // names them. By record number.
  std::vector<DamagedIndexEntry> damaged_index_entries;
  int32_t nodes_read = 0;
  int32_t nodes_repaired = 0;  // put right by one byte
  int32_t sound_leaves = 0;    // repaired ones included
  bool complete = true;        // every node of the source was read
};

// Reads every node of question.nodes_file once and the records of
// question.doubtful from question.records_file. Returns 0, or an engine
// code when either file cannot be opened (no evidence then). Nodes past a
// read error are not read (`complete` false); no record is then taken for a
// damaged index entry only because no sound leaf names it.
int GatherDoubtEvidence(const DoubtQuestion& question, DoubtEvidence* evidence);

}  // namespace zem::job
