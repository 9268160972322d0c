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

// The SSE4.2 crc32 instruction computes exactly this polynomial, 8 bytes a
// step. It takes three cycles per step but can start one each cycle, so a
// long range is taken as three lanes of kLane bytes run side by side, whose
// values are then joined: the register is linear in the bytes, so the value
// after lanes a and b is a's value shifted through kLane zero bytes,
// combined (xor) with b's value from zero.
constexpr std::size_t kLane = 336;  // three lanes: 1008 bytes, most of a node

__attribute__((target("sse4.2"))) uint32_t ShiftThroughZeros(uint32_t value) {
  uint64_t c = value;
  for (std::size_t i = 0; i < kLane; i += 8) c = __builtin_ia32_crc32di(c, 0);
  return uint32_t(c);
}

// The shift through kLane zero bytes, a byte of the register at a time.
struct LaneShift {
  uint32_t table[4][256];
  uint32_t operator()(uint32_t v) const {
    return table[0][v & 0xFF] ^ table[1][(v >> 8) & 0xFF] ^ table[2][(v >> 16) & 0xFF] ^
           table[3][v >> 24];
  }
};

const LaneShift& Shift() {
  static const LaneShift shift = [] {
    LaneShift s{};
    uint32_t bit[32];
    for (int k = 0; k < 32; ++k) bit[k] = ShiftThroughZeros(1u << k);
    for (int j = 0; j < 4; ++j) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (int k = 0; k < 8; ++k) v ^= (b >> k & 1) ? bit[8 * j + k] : 0;
        s.table[j][b] = v;
      }
    }
    return s;
  }();
  return shift;
}

__attribute__((target("sse4.2"))) inline uint64_t Step(uint64_t c, const uint8_t* data) {
  uint64_t word;
  std::memcpy(&word, data, 8);
  return __builtin_ia32_crc32di(c, word);
}

__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* data, std::size_t size,
                                                          uint32_t crc) {
  uint64_t c = ~crc;
  if (size >= 3 * kLane) {
    const LaneShift& shift = Shift();
    do {
      uint64_t b = 0, d = 0;
      for (std::size_t i = 0; i < kLane; i += 8) {
        c = Step(c, data + i);
        b = Step(b, data + kLane + i);
        d = Step(d, data + 2 * kLane + i);
      }
      c = shift(uint32_t(c)) ^ b;
      c = shift(uint32_t(c)) ^ d;
      data += 3 * kLane;
      size -= 3 * kLane;
    } while (size >= 3 * kLane);
  }
  for (; size >= 8; data += 8, size -= 8) c = Step(c, data);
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
