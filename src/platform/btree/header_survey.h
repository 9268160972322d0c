// The header region judged against the nodes it describes. A region that
// cannot be trusted (its magic, byte-order word, version, counts or custom
// header signature destroyed) is rebuilt from the nodes themselves, so that a
// salvage can still read every node that survives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/btree/file_format.h"

namespace zem::btree {

struct HeaderSurvey {
  // The region to read the file with: the file's own bytes when it could be
  // trusted, else those bytes with every value below restored.
  std::vector<uint8_t> region;
  // One line per value that had to be restored ("magic restored", ...);
  // empty when the file's region was taken as it is.
  std::vector<std::string> restored;
  // The byte order the nodes' checksums vote for, as a byte-order word read
  // natively (IsNativeOrder), and the votes behind it.
  uint32_t byte_order = kByteOrderWord;
  uint32_t nodes_voting = 0;   // nodes whose checksum passed in exactly one order
  uint32_t nodes_against = 0;  // of those, nodes whose checksum passed in the other order
  // Every key type byte (287..531) was zero: the caller restores them from
  // the table descriptions once it has them.
  bool key_types_lost = false;

  bool repaired() const { return !restored.empty(); }
};

// CONTRACT
// Reads `path`'s header region and a sample of its nodes (every node when the
// region cannot be trusted). The nodes vote on the byte order: each node
// whose checksum passes in one order and not the other is a vote; the
// byte-order word decides only a tie. The region is taken as it is when its
// magic, byte-order word, engine version, counts, root, height and custom
// header signature are plausible and the vote agrees with the word.
// Otherwise every implausible value is restored (in the voted order):
// - magic, byte-order word and engine version, to their constants;
// - node count, to the nodes in the file; root and height, to the one sound
//   node of the highest level (kNoNode and 1 when that is not unique); an
//   implausible free list, to empty;
// - next record number and record count, from the record entries of the
//   leaves whose checksum passes (above the highest number; their count);
// - an all-zero custom header signature and version, to the application's,
//   with the custom length raised to the whole custom header.
// Bytes the engine does not interpret (application data, the schema name,
// key types, format byte, catalog mirror, open marker) stay as read; the
// mirror carries its own check.
// Returns kOk; kErrNoFile / kErrIo when the file cannot be read;
// kErrNotDatabase when the region is not plausible and no node of the file
// passes its checksum in either order (a file that is not a database).
int SurveyHeader(const std::string& path, HeaderSurvey* out);

}  // namespace zem::btree
