/*
 * Computes CRC-32C in two ways behind one entry point: Crc32c takes the processor's instruction
 * when the check made at startup found it, and the tables otherwise. Both ways invert the value on
 * entry and again on exit, so a result can be passed back as `crc` to carry on with the bytes that
 * follow, and 0 starts a new sum.
 */
#include "platform/btree/crc32c.h"

#include <array>
#include <cstring>

namespace zem::btree {
namespace {

// Slicing-by-4 tables for the reflected polynomial 0x82F63B78.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // For i = 0x80, seven plain shifts reach 1 and the eighth step gives 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    // t[s][i] is the effect of byte i once s zero bytes have followed it, which lets four lookups
    // replace four single-byte steps.
    for (int s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEM_CRC32C_HARDWARE 1

// The SSE4.2 crc32 instruction computes exactly this polynomial, 8 bytes a step.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* data, std::size_t size,
                                                          uint32_t crc) {
  uint64_t c = ~crc;
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    c = __builtin_ia32_crc32di(c, word);
    data += 8;
    size -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (size-- > 0) c32 = __builtin_ia32_crc32qi(c32, *data++);
  return ~c32;
}

const bool kHaveCrcInstruction = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

}  // namespace

uint32_t Crc32cPortable(const uint8_t* data, std::size_t size, uint32_t crc) {
  crc = ~crc;
  while (size >= 4) {
    // The bytes are joined lowest first, so a big-endian machine gets the same value.
    crc ^= uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
           (uint32_t(data[3]) << 24);
    crc = kTables[3][crc & 0xFF] ^ kTables[2][(crc >> 8) & 0xFF] ^ kTables[1][(crc >> 16) & 0xFF] ^
          kTables[0][crc >> 24];
    data += 4;
    size -= 4;
  }
  while (size-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *data++) & 0xFF];
  return ~crc;
}

uint32_t Crc32c(const uint8_t* data, std::size_t size, uint32_t crc) {
#ifdef ZEM_CRC32C_HARDWARE
  if (kHaveCrcInstruction) return Crc32cHardware(data, size, crc);
#endif
  return Crc32cPortable(data, size, crc);
}

}  // namespace zem::btree
