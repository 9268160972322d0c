// CRC-32C (Castagnoli) of a byte range: the node checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::btree {

// Uses the processor's crc32 instruction where there is one; the value is the
// same either way.
uint32_t Crc32c(const uint8_t* data, std::size_t size, uint32_t crc = 0);

// The table-driven computation, for any processor (and for tests that hold
// the instruction's results against it).
uint32_t Crc32cPortable(const uint8_t* data, std::size_t size, uint32_t crc = 0);

}  // namespace zem::btree
