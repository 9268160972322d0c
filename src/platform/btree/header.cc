/*
 * Translates between the raw header region and HeaderFields, each field at a fixed offset.
 * Decoding takes either byte order but checks neither magic nor ranges, so a caller that doubts
 * the region must do that itself.
 */
#include "platform/btree/header.h"

#include <cstring>

#include "platform/btree/coding.h"

namespace zem::btree {

bool HasMagic(const uint8_t* region) {
  return std::memcmp(region + kHdrMagic, kMagic, sizeof(kMagic)) == 0;
}

HeaderFields DecodeHeader(const uint8_t* region) {
  HeaderFields f;
  f.byte_order = Load32(region + kHdrByteOrder);
  // The word is loaded unswapped: from a foreign file it reads 0x01020304, and the 16- and 32-bit
  // fields below are then swapped.
  const bool swap = !f.native();
  auto u32 = [&](std::size_t at) {
    uint32_t v = Load32(region + at);
    return swap ? Swap32(v) : v;
  };
  auto u16 = [&](std::size_t at) {
    uint16_t v = Load16(region + at);
    return swap ? Swap16(v) : v;
  };
  // Any value but 1 decodes as 3, so a stored 0 is encoded back as 3.
  f.format = region[kHdrFormat] == 1 ? 1 : 3;
  // A stored 0xffffffff becomes -1, which range checks can reject.
  f.next_record = int32_t(u32(kHdrNextRecord));
  f.carried = int32_t(u32(kHdrCarried));
  f.record_count = int32_t(u32(kHdrRecordCount));
  f.custom_length = int32_t(u32(kHdrCustomLength));
  f.engine_version = u32(kHdrEngineVersion);
  f.root = u32(kHdrRootNode);
  f.node_count = u32(kHdrNodeCount);
  f.free_head = u32(kHdrFreeHead);
  f.free_count = u32(kHdrFreeCount);
  f.height = u16(kHdrTreeHeight);
  f.open_marker = u16(kHdrOpenMarker);
  return f;
}

void EncodeHeader(const HeaderFields& f, uint8_t* region) {
  std::memcpy(region + kHdrMagic, kMagic, sizeof(kMagic));
  // Writes the constant, not f.byte_order: decoded fields are already native, and a foreign word
  // would make the next decode swap them.
  Store32(region + kHdrByteOrder, kByteOrderWord);
  region[kHdrFormat] = f.format;
  Store32(region + kHdrNextRecord, uint32_t(f.next_record));
  Store32(region + kHdrCarried, uint32_t(f.carried));
  Store32(region + kHdrRecordCount, uint32_t(f.record_count));
  Store32(region + kHdrCustomLength, uint32_t(f.custom_length));
  Store32(region + kHdrEngineVersion, f.engine_version);
  Store32(region + kHdrRootNode, f.root);
  Store32(region + kHdrNodeCount, f.node_count);
  Store32(region + kHdrFreeHead, f.free_head);
  Store32(region + kHdrFreeCount, f.free_count);
  Store16(region + kHdrTreeHeight, f.height);
  Store16(region + kHdrOpenMarker, f.open_marker);
}

}  // namespace zem::btree
