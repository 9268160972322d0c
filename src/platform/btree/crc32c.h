// CRC-32C (Castagnoli) of a byte range: the node checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::btree {

uint32_t Crc32c(const uint8_t* data, std::size_t size, uint32_t crc = 0);

}  // namespace zem::btree
