// Test support: damage a disk or a crash does to a file's bytes (lost,
// flipped or misplaced 4 KiB blocks, a cut, zeroed runs), and, from the
// undamaged file, which nodes each record's chunks lie in, so that a test
// can tell which records any repair could bring back (the ceiling).
//
// The damage works on a copy of the file's bytes in memory; every choice
// comes from a seeded Rng, so a model and a seed give the same bytes on
// every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/zemdb/testkit/rng.h"

namespace zem::zemdb::physical {

// A disk's unit of loss: block b is bytes 4096*b .. 4096*b+4095 (the last
// may be shorter). Blocks 0 and 1 are the header region; each further block
// holds four nodes.
inline constexpr std::size_t kBlockSize = 4096;

std::size_t BlockCount(const std::string& file);

// `fraction` of the blocks, at least one, chosen over the whole file, each
// block once, in rising order.
std::vector<std::size_t> ChooseBlocks(std::size_t blocks, double fraction, Rng& rng);

// The chosen blocks read as zeros.
void ZeroBlocks(std::string* file, double fraction, Rng& rng);
// In each chosen block, one byte XORed with a non-zero value.
void FlipOneBytePerBlock(std::string* file, double fraction, Rng& rng);
// Each chosen block holds what the undamaged file had in another block, as a
// write the disk put in the wrong place.
void MisdirectBlocks(std::string* file, double fraction, Rng& rng);
// The file keeps the first `keep` of its bytes (0 < keep < 1).
void TruncateTo(std::string* file, double keep);
// `size` bytes zeroed at a random 4 KiB-aligned place past the header region
// (the run ends at the end of the file at the latest).
void ZeroRunPastHeader(std::string* file, std::size_t size, Rng& rng);
// Bytes [offset, offset + size) zeroed (clipped to the file).
void ZeroRange(std::string* file, std::size_t offset, std::size_t size);

// One record entry (key number 249) of a live leaf of the undamaged file.
struct ChunkPlace {
  uint32_t node = 0;
  uint16_t offset = 0;  // of the entry in its node
  uint16_t size = 0;    // the whole entry: length byte to last data byte
};

// Where the undamaged file keeps what it holds, from its tree's leaf chain.
struct FileMap {
  uint32_t nodes = 0;                                  // the header's node count
  int32_t next_record = 0;                             // the header's next record number
  std::map<int32_t, std::vector<ChunkPlace>> records;  // every live record's chunk entries
  // The leaves holding each record's index entries (key numbers 1..239).
  std::map<int32_t, std::set<uint32_t>> index_leaves;
  std::vector<uint32_t> catalog_leaves;  // leaves holding key-248 entries
};

// Reads `path` (a file that opens whole) into *map; false and *error when it
// does not.
bool MapFile(const std::string& path, FileMap* map, std::string* error);

// Nodes 0..map.nodes-1 that any byte of `damaged` changed from `intact`, or
// that end past the end of `damaged`.
std::set<uint32_t> DamagedNodes(const FileMap& map, const std::string& intact,
                                const std::string& damaged);

// The records none of whose chunk nodes is damaged: what a repair that reads
// every node can bring back unchanged.
std::set<int32_t> Ceiling(const FileMap& map, const std::set<uint32_t>& damaged_nodes);

// The records some entry of which (a chunk or an index entry) lies in an
// undamaged node: a repair that reads every node sees their numbers. A record
// outside it left no entry to be named by.
std::set<int32_t> Traceable(const FileMap& map, const std::set<uint32_t>& damaged_nodes);

// The records the damage actually changed: some byte of one of their chunk
// entries (its header, key and data bytes) differs between `intact` and
// `damaged`, or lies past the end of `damaged`. A record in a damaged node
// whose own entries kept every byte is not among them.
std::set<int32_t> ChangedRecords(const FileMap& map, const std::string& intact,
                                 const std::string& damaged);

}  // namespace zem::zemdb::physical
