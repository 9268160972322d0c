/*
 * Checks typed column values and turns them into index key bytes. EncodeIndexKey walks the index's
 * columns and appends one segment per column through AppendKeyValue, which asks ValueFits first
 * unless the caller vouches for the values. IsColumnType, ValueFits and AppendKeyValue list the
 * same nine types, so a new column type must enter all three.
 */
#include "platform/btree/key_codec.h"

#include <cstring>
#include <limits>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"

namespace zem::btree {

bool IsColumnType(uint8_t type) {
  switch (type) {
    case kKeyText:
    case kKeyDate:
    case kKeyInt32:
    case kKeyUInt32:
    case kKeyInt16:
    case kKeyFloat64:
    case kKeyInt64:
    case kKeyUInt16:
    case kKeyTextNoCase:
      return true;
    default:
      return false;
  }
}

bool ValueFits(KeyType type, const Value& value) {
  auto in = [&](int64_t lo, int64_t hi) {
    const int64_t* v = std::get_if<int64_t>(&value);
    return v != nullptr && *v >= lo && *v <= hi;
  };
  switch (type) {
    case kKeyText:
    case kKeyTextNoCase: {
      const std::string* s = std::get_if<std::string>(&value);
      // A zero byte ends a text inside a composite key, so one within the text would give (a\0b,
      // c) and (a, b\0c) the same bytes.
      return s != nullptr && s->find('\0') == std::string::npos;
    }
    case kKeyDate:
    case kKeyInt32:
      return in(INT32_MIN, INT32_MAX);
    case kKeyUInt32:
      return in(0, UINT32_MAX);
    case kKeyInt16:
      return in(INT16_MIN, INT16_MAX);
    case kKeyUInt16:
      return in(0, UINT16_MAX);
    case kKeyInt64:
      return std::holds_alternative<int64_t>(value);
    case kKeyFloat64:
      return std::holds_alternative<double>(value);
    default:
      return false;
  }
}

bool AppendKeyValue(KeyType type, const Value& value, bool in_composite, std::string* out,
                    bool fits) {
  // If `fits` is passed wrongly, std::get throws for another alternative and an integer out of
  // range is silently cut to the segment's width.
  if (!fits && !ValueFits(type, value)) return false;
  uint8_t b[8];
  switch (type) {
    case kKeyText:
    case kKeyTextNoCase: {
      const std::string& s = std::get<std::string>(value);
      const std::size_t at = out->size();
      out->append(s);
      if (type == kKeyTextNoCase) {
        // Folded in place: one append, no growth check per byte.
        for (char* c = out->data() + at; c != out->data() + out->size(); ++c) {
          if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
        }
      }
      // Ends the segment so that a prefix sorts first whatever follows it: (a, z) gives 61 00 7A
      // 00, below the 61 62 61 00 of (ab, a).
      if (in_composite) out->push_back('\0');
      return true;
    }
    case kKeyDate:
    case kKeyInt32:
      // Flipping the sign bit puts negatives below zero: -1 becomes 7FFFFFFF and 0 becomes
      // 80000000.
      StoreBE32(b, uint32_t(int32_t(std::get<int64_t>(value))) ^ 0x80000000u);
      out->append(reinterpret_cast<char*>(b), 4);
      return true;
    case kKeyUInt32:
      StoreBE32(b, uint32_t(std::get<int64_t>(value)));
      out->append(reinterpret_cast<char*>(b), 4);
      return true;
    case kKeyInt16:
      StoreBE16(b, uint16_t(int16_t(std::get<int64_t>(value))) ^ 0x8000u);
      out->append(reinterpret_cast<char*>(b), 2);
      return true;
    case kKeyUInt16:
      StoreBE16(b, uint16_t(std::get<int64_t>(value)));
      out->append(reinterpret_cast<char*>(b), 2);
      return true;
    case kKeyInt64:
      StoreBE64(b, uint64_t(std::get<int64_t>(value)) ^ 0x8000000000000000ull);
      out->append(reinterpret_cast<char*>(b), 8);
      return true;
    case kKeyFloat64: {
      double d = std::get<double>(value);
      if (d == 0) d = 0;  // -0.0 and 0.0 are one key
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      // Negatives of larger magnitude have larger bits, so flipping them all reverses their order:
      // -2.0 becomes 3FFFFFFFFFFFFFFF, -1.0 becomes 400FFFFFFFFFFFFF, and 1.0 lies above both at
      // BFF0000000000000.
      bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
      StoreBE64(b, bits);
      out->append(reinterpret_cast<char*>(b), 8);
      return true;
    }
    default:
      return false;
  }
}

KeyType IndexKeyType(const Table& table, const Index& index) {
  if (index.columns.size() != 1) return kKeyComposite;
  return table.columns[index.columns[0]].type;
}

int EncodeIndexKey(const Table& table, const Index& index, const std::vector<Value>& values,
                   std::string* key, bool values_fit) {
  key->clear();
  bool composite = index.columns.size() > 1;
  for (uint16_t c : index.columns) {
    // One number indexes both the record's values and the table's columns. On failure `key` keeps
    // the segments appended so far.
    if (c >= values.size() || c >= table.columns.size()) return kErrBadArgument;
    if (!AppendKeyValue(table.columns[c].type, values[c], composite, key, values_fit))
      return kErrBadArgument;
  }
  return key->size() > std::size_t(kMaxKeyLength) ? kErrKeyTooLong : kOk;
}

}  // namespace zem::btree
