// `zemdb damage`: deterministic fault injection for tests and demos. Bytes
// are written straight into the file at offsets from the file layout, never
// through the engine, so the engine sees the damage exactly as a crash or a
// bad disk would leave it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zem::zemdb {

enum class DamageKind {
  kFlipBytes,      // flip bytes in a node's key area; checksum left stale
  kZeroNode,       // zero a whole node
  kInternalNodes,  // overwrite every internal node with garbage; leaves intact
  kCorruptRoot,    // overwrite the root node with garbage
  kScrambleLeaf,   // shuffle a leaf's entries; checksum re-sealed
  kBreakChain,     // point a leaf's next-leaf link past the end; checksum re-sealed
  kChainCycle,     // point a later leaf back at the first one; checksum re-sealed
  kTruncate,       // cut the file inside a node
  kRecordCount,    // wrong record count in the header
  kNextRecord,     // wrong next record number in the header
};

struct DamageKindInfo {
  DamageKind kind;
  const char* name;  // the --what text
};

// Every kind, in declaration order.
std::span<const DamageKindInfo> DamageKinds();
std::optional<DamageKind> FindDamageKind(std::string_view name);
const char* DamageKindName(DamageKind kind);

struct DamageOptions {
  DamageKind kind = DamageKind::kFlipBytes;
  // The node to damage (flip-bytes, zero-node, scramble-leaf, break-chain),
  // the later leaf (chain-cycle), or the first missing node (truncate). When
  // absent a suitable node is chosen deterministically.
  std::optional<uint32_t> node;
  uint64_t seed = 1;  // chooses flipped bytes, garbage and shuffles
  // flip-bytes: bytes to flip (8); break-chain: the next-leaf number written
  // (node count + 1000); truncate: the new file size in bytes; record-count:
  // the count written (count + 1); next-record: the number written (1).
  std::optional<int64_t> value;
};

struct DamageReport {
  std::vector<uint32_t> nodes;  // nodes written (truncate: the first node cut)
  std::string description;      // one line naming the kind, the nodes and what changed
};

// Damages `path` in place. Returns kOk, or an engine error code with *error
// set (no file, not a database, foreign byte order, no suitable node, an
// option that does not apply to the kind).
int Damage(const std::string& path, const DamageOptions& options, DamageReport* report,
           std::string* error);

}  // namespace zem::zemdb
