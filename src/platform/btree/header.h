// The header region of a database file: the raw 8192 bytes kept in memory,
// and the fields the engine interprets, decoded and encoded in one place.
#pragma once

#include <cstdint>

#include "platform/btree/file_format.h"

namespace zem::btree {

struct HeaderFields {
  uint8_t format = 3;
  int32_t next_record = 1;
  int32_t carried = 0;
  int32_t record_count = 0;
  int32_t custom_length = 0;
  uint32_t byte_order = kByteOrderWord;  // as read natively
  uint32_t engine_version = kEngineVersion;
  uint32_t root = 0;
  uint32_t node_count = 0;
  uint32_t free_head = kNoNode;
  uint32_t free_count = 0;
  uint16_t height = 1;
  uint16_t open_marker = 0;

  bool native() const { return IsNativeOrder(byte_order); }
};

// True when the region starts with the engine's magic.
bool HasMagic(const uint8_t* region);

// Decodes the fields of an 8192-byte header region, converting from the
// file's byte order (told by the byte-order word) to native values.
HeaderFields DecodeHeader(const uint8_t* region);

// Encodes the fields into the region in native order (magic and byte-order
// word included). Custom header and key types are left as they are.
void EncodeHeader(const HeaderFields& fields, uint8_t* region);

}  // namespace zem::btree
