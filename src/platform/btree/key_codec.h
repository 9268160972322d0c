// Key bytes of typed values. Every encoding compares as unsigned bytes in the
// order of its values, so any key, composite or not, orders with memcmp:
//   texts: the bytes (case-insensitive texts folded to upper case); inside a
//          composite key followed by one zero byte
//   signed integers and dates: big-endian with the sign bit flipped
//   unsigned integers: big-endian
//   floats: IEEE bits big-endian, sign flipped (all bits flipped when negative)
// A composite key is the concatenation of its segments' encodings.
#pragma once

#include <string>

#include "platform/btree/value.h"

namespace zem::btree {

// Appends the key bytes of `value` as a `type` segment to `out`. False when
// the value does not suit the type.
// `fits`: the caller checked ValueFits already (a value decoded from a
// payload, or one that encoding a payload checked), so it is not done again.
bool AppendKeyValue(KeyType type, const Value& value, bool in_composite, std::string* out,
                    bool fits = false);

// Key of an index over a record's values; kErrKeyTooLong when the result is
// longer than kMaxKeyLength, kErrBadArgument when a value does not suit.
int EncodeIndexKey(const Table& table, const Index& index, const std::vector<Value>& values,
                   std::string* key, bool values_fit = false);

// Engine key type stored in the header for an index.
KeyType IndexKeyType(const Table& table, const Index& index);

}  // namespace zem::btree
