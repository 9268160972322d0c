#include "platform/btree/crc32c.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zem::btree {
namespace {

// Slicing-by-4 tables for the reflected polynomial 0x82F63B78.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEM_CRC32C_HARDWARE 1

// The SSE4.2 crc32 instruction computes exactly this polynomial, 8 bytes a
// step. One step waits for the one before (three cycles), so a long range is
// cut in three that are computed side by side and joined: the register of a
// stretch followed by n more bytes is the register shifted over n zero bytes
// xor the register of those bytes alone, and a shift over n bytes is a
// carry-less multiplication by x^(8n-33) mod P, brought back to 32 bits by
// the crc32 instruction itself.
constexpr std::size_t kMaxStretch = 4096;  // bytes of each of the three stretches, at most
constexpr std::size_t kMinStretch = 64;    // shorter stretches do not pay for the join
constexpr uint32_t kReflectedPoly = 0x82F63B78u;

// x^m mod P, bit-reflected (x^31 in bit 0).
constexpr uint32_t PowerOfX(uint64_t m) {
  uint32_t r = 0x80000000u;  // x^0
  for (uint64_t i = 0; i < m; ++i) r = (r >> 1) ^ ((r & 1) != 0 ? kReflectedPoly : 0);
  return r;
}

// Shift constants by stretch length in words: [j][0] shifts over 8j bytes,
// [j][1] over 16j bytes.
struct ShiftConstants {
  uint32_t by[kMaxStretch / 8 + 1][2];
};

const ShiftConstants kShifts = [] {
  ShiftConstants k{};
  // x^(64j - 33) and x^(128j - 33), from j = 1 on, each from the one before.
  uint32_t one = PowerOfX(64 - 33), two = PowerOfX(128 - 33);
  const uint32_t step_one = PowerOfX(64), step_two = PowerOfX(128);
  auto times = [](uint32_t a, uint32_t b) {
    // a * b mod P in reflected form, bit by bit (start-up only).
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
      if ((b >> (31 - i) & 1) != 0) {
        // b holds x^i: add a * x^i.
        uint32_t t = a;
        for (int s = 0; s < i; ++s) t = (t >> 1) ^ ((t & 1) != 0 ? kReflectedPoly : 0);
        r ^= t;
      }
    }
    return r;
  };
  for (std::size_t j = 1; j <= kMaxStretch / 8; ++j) {
    k.by[j][0] = one;
    k.by[j][1] = two;
    one = times(one, step_one);
    two = times(two, step_two);
  }
  return k;
}();

__attribute__((target("sse4.2,pclmul"))) uint64_t Shift(uint64_t reg, uint32_t constant) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(int(uint32_t(reg))),
                                               _mm_cvtsi32_si128(int(constant)), 0);
  return __builtin_ia32_crc32di(0, uint64_t(_mm_cvtsi128_si64(product)));
}

__attribute__((target("sse4.2"))) uint64_t Words(const uint8_t* data, std::size_t words,
                                                 uint64_t c) {
  for (std::size_t i = 0; i < words; ++i) {
    uint64_t word;
    std::memcpy(&word, data + 8 * i, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  return c;
}

// Three stretches of `words` words each from `data`, joined.
__attribute__((target("sse4.2,pclmul"))) uint64_t ThreeStretches(const uint8_t* data,
                                                                 std::size_t words, uint64_t c) {
  const uint8_t* b = data + 8 * words;
  const uint8_t* d = data + 16 * words;
  uint64_t cb = 0, cd = 0;
  for (std::size_t i = 0; i < words; ++i) {
    uint64_t x, y, z;
    std::memcpy(&x, data + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    std::memcpy(&z, d + 8 * i, 8);
    c = __builtin_ia32_crc32di(c, x);
    cb = __builtin_ia32_crc32di(cb, y);
    cd = __builtin_ia32_crc32di(cd, z);
  }
  return Shift(c, kShifts.by[words][1]) ^ Shift(cb, kShifts.by[words][0]) ^ cd;
}

__attribute__((target("sse4.2,pclmul"))) uint32_t Crc32cHardware(const uint8_t* data,
                                                                 std::size_t size, uint32_t crc) {
  uint64_t c = uint32_t(~crc);
  while (size >= 3 * kMinStretch) {
    const std::size_t stretch = std::min(kMaxStretch, size / 24 * 8);
    c = ThreeStretches(data, stretch / 8, c);
    data += 3 * stretch;
    size -= 3 * stretch;
  }
  c = Words(data, size / 8, c);
  data += size / 8 * 8;
  size %= 8;
  uint32_t c32 = uint32_t(c);
  while (size-- > 0) c32 = __builtin_ia32_crc32qi(c32, *data++);
  return ~c32;
}

const bool kHaveCrcInstruction = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0 && __builtin_cpu_supports("pclmul") != 0;
}();
#endif

}  // namespace

uint32_t Crc32cPortable(const uint8_t* data, std::size_t size, uint32_t crc) {
  crc = ~crc;
  while (size >= 4) {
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
