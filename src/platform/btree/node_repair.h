// Puts right a stored node that fails its checksum because of one damaged
// byte. CRC-32C is linear: for a fixed node size, the CRC of the damaged
// image (checksum field as zero) XOR the stored checksum depends only on the
// error pattern, not on the node's content. That "syndrome" of every
// single-byte error is known in advance, so a syndrome that only one such
// error explains names the byte and its true value.
#pragma once

#include <cstdint>

namespace zem::btree {

// Which byte a repair put right.
struct NodeByteRepair {
  uint16_t offset = 0;  // offset in the node, 0..1023; 8..11: the checksum field itself
  uint8_t was = 0;      // the byte as stored
  uint8_t now = 0;      // the byte as the checksum says it was written
  // The damage lay in the checksum field: every other byte of the node is as
  // written.
  bool checksum_field() const { return offset >= 8 && offset < 12; }
};

// `image` is a node exactly as it lies in a file whose byte-order word reads
// natively as `byte_order` (NodeChecksumOk). When it fails its checksum and
// exactly one single-byte error (anywhere, the checksum field included)
// explains the difference, and the node with that byte put right is
// plausible (NodeStructurePlausible), the byte is put right in `image`,
// which then passes NodeChecksumOk, *what (may be null) says which byte, and
// the result is true. Otherwise (the checksum passes, no single-byte error or
// more than one explains it, or the corrected node is not plausible) `image`
// is left as it was and the result is false. Thread-safe; the first call
// builds the table of syndromes (about 2 MiB), later calls only look up.
bool RepairOneByte(uint8_t* image, uint32_t byte_order, NodeByteRepair* what);

// True when a stored node's entries walk from offset 18 by their length
// bytes, each long enough for its fixed fields and its key and inside the
// node, exactly to the bytes-used field after keyCount entries, and every
// byte of the key area after them is zero. Header fields are read in the
// file's order.
bool NodeStructurePlausible(const uint8_t* image, uint32_t byte_order);

}  // namespace zem::btree
