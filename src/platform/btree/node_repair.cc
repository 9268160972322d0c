#include "platform/btree/node_repair.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/btree/coding.h"
#include "platform/btree/crc32c.h"
#include "platform/btree/file_format.h"

namespace zem::btree {
namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;
constexpr std::size_t kChecksumEnd = kNodeChecksum + kNodeChecksumSize;

// One byte through the CRC register with no initial value and no final XOR:
// the linear part of the CRC, which alone carries an error pattern.
uint32_t ShiftByte(uint32_t state, uint8_t byte) {
  state ^= byte;
  for (int bit = 0; bit < 8; ++bit)
    state = (state >> 1) ^ (kReflectedPolynomial & (0u - (state & 1)));
  return state;
}

// The syndrome of one single-byte error outside the checksum field, packed
// as (syndrome << 32) | (offset << 8) | xor value so that sorting the words
// sorts by syndrome.
using Pattern = uint64_t;
uint32_t SyndromeOf(Pattern p) { return uint32_t(p >> 32); }
uint16_t OffsetOf(Pattern p) { return uint16_t((p >> 8) & 0xFFFF); }
uint8_t ValueOf(Pattern p) { return uint8_t(p); }

// Every single-byte error of a node outside its checksum field: 1020
// offsets × 255 values, sorted by syndrome.
std::vector<Pattern> BuildPatterns() {
  std::vector<Pattern> patterns;
  patterns.reserve((kNodeSize - kNodeChecksumSize) * 255);
  // bit_syndrome[b]: the syndrome of bit b flipped in the byte at `offset`,
  // walked from the last byte of the node back to the first: one more byte
  // after the error is one more zero byte through the register.
  std::array<uint32_t, 8> bit_syndrome{};
  for (int b = 0; b < 8; ++b) bit_syndrome[b] = ShiftByte(0, uint8_t(1u << b));
  for (std::size_t offset = kNodeSize; offset-- > 0;) {
    if (offset < kNodeSize - 1) {
      for (uint32_t& s : bit_syndrome) s = ShiftByte(s, 0);
    }
    if (offset >= kNodeChecksum && offset < kChecksumEnd) continue;
    std::array<uint32_t, 256> by_value{};
    for (uint32_t v = 1; v < 256; ++v) {
      const int low = __builtin_ctz(v);
      by_value[v] = by_value[v & (v - 1)] ^ bit_syndrome[low];
      patterns.push_back((Pattern{by_value[v]} << 32) | (Pattern{offset} << 8) | v);
    }
  }
  std::sort(patterns.begin(), patterns.end());
  return patterns;
}

const std::vector<Pattern>& Patterns() {
  static const std::vector<Pattern> patterns = BuildPatterns();
  return patterns;
}

uint32_t StoredChecksum(const uint8_t* image, uint32_t byte_order) {
  const uint32_t value = Load32(image + kNodeChecksum);
  return IsNativeOrder(byte_order) ? value : Swap32(value);
}

uint32_t ContentCrc(const uint8_t* image) {
  static const uint8_t kZero[kNodeChecksumSize] = {};
  uint32_t crc = Crc32c(image, kNodeChecksum);
  crc = Crc32c(kZero, kNodeChecksumSize, crc);
  return Crc32c(image + kChecksumEnd, kNodeSize - kChecksumEnd, crc);
}

uint16_t Field16(const uint8_t* image, std::size_t at, uint32_t byte_order) {
  const uint16_t value = Load16(image + at);
  return IsNativeOrder(byte_order) ? value : Swap16(value);
}

// The byte of the checksum field that a syndrome with a single non-zero
// byte would change, or -1. The field is read in the file's order: in a
// native file byte i of the field is bits 8i..8i+7 of the value.
int ChecksumFieldOffset(uint32_t syndrome, uint32_t byte_order, uint8_t* value) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t mask = 0xFFu << (8 * i);
    if ((syndrome & ~mask) != 0) continue;
    *value = uint8_t(syndrome >> (8 * i));
    const int field_byte = IsNativeOrder(byte_order) ? i : 3 - i;
    return int(kNodeChecksum) + field_byte;
  }
  return -1;
}

}  // namespace

bool NodeStructurePlausible(const uint8_t* image, uint32_t byte_order) {
  const int count = Field16(image, kNodeKeyCount, byte_order);
  const int used = Field16(image, kNodeUsed, byte_order);
  if (count > kMaxKeyCount || used > int(kNodeKeyAreaSize)) return false;
  std::size_t at = kNodeKeyArea;
  for (int i = 0; i < count; ++i) {
    if (at + kEntryKey > kNodeSize) return false;
    const std::size_t size = std::size_t(image[at + kEntryLength]) + 1;
    if (size < kEntryKey || at + size > kNodeSize) return false;
    if (image[at + kEntryKeyLength] > size - kEntryKey) return false;
    at += size;
  }
  if (at - kNodeKeyArea != std::size_t(used)) return false;
  return std::all_of(image + at, image + kNodeSize, [](uint8_t b) { return b == 0; });
}

bool RepairOneByte(uint8_t* image, uint32_t byte_order, NodeByteRepair* what) {
  const uint32_t syndrome = ContentCrc(image) ^ StoredChecksum(image, byte_order);
  if (syndrome == 0) return false;
  // Candidates: a byte of the checksum field, and the content errors.
  int candidates = 0;
  NodeByteRepair found;
  uint8_t field_value = 0;
  if (const int at = ChecksumFieldOffset(syndrome, byte_order, &field_value); at >= 0) {
    ++candidates;
    found.offset = uint16_t(at);
    found.was = image[at];
    found.now = uint8_t(image[at] ^ field_value);
  }
  const std::vector<Pattern>& patterns = Patterns();
  auto it = std::lower_bound(patterns.begin(), patterns.end(), Pattern{syndrome} << 32);
  for (; it != patterns.end() && SyndromeOf(*it) == syndrome && candidates < 2; ++it) {
    ++candidates;
    found.offset = OffsetOf(*it);
    found.was = image[found.offset];
    found.now = uint8_t(image[found.offset] ^ ValueOf(*it));
  }
  if (candidates != 1) return false;
  image[found.offset] = found.now;
  if (!NodeStructurePlausible(image, byte_order)) {
    image[found.offset] = found.was;
    return false;
  }
  if (what != nullptr) *what = found;
  return true;
}

}  // namespace zem::btree
