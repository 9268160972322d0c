/*
 * Turns records and table definitions into little-endian byte strings and back. Both forms start
 * with the 4-byte table id. A record holds no type tags, only a column count and the bare values,
 * so it can be read only with the table it was written for; a table row carries its own types,
 * names and indexes. Encoders append to a string through the Put helpers. Decoders take the same
 * fields in the same order through one Reader, stop at the first that fails, and refuse bytes left
 * over.
 */
#include "platform/btree/payload.h"

#include <cstring>
#include <set>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/key_codec.h"

namespace zem::btree {
namespace {

// Stored right after the table id; DecodeTableRow refuses a row with another value here.
constexpr uint8_t kRowKindTable = 1;

void Put16(std::string* out, uint16_t v) {
  uint8_t b[2];
  StoreLE16(b, v);
  out->append(reinterpret_cast<char*>(b), 2);
}
void Put32(std::string* out, uint32_t v) {
  uint8_t b[4];
  StoreLE32(b, v);
  out->append(reinterpret_cast<char*>(b), 4);
}
void Put64(std::string* out, uint64_t v) {
  uint8_t b[8];
  StoreLE64(b, v);
  out->append(reinterpret_cast<char*>(b), 8);
}
// The length goes first in 16 bits, so the caller keeps the text below 65536 bytes: one of 70000
// would be announced as 4464.
void PutText(std::string* out, const std::string& s) {
  Put16(out, uint16_t(s.size()));
  out->append(s);
}

// Bounds-checked reader over a byte string.
class Reader {
 public:
  // Keeps only a pointer into `s`, which must outlive the reader and stay unchanged while it is
  // read.
  explicit Reader(const std::string& s)
      : p_(reinterpret_cast<const uint8_t*>(s.data())), left_(s.size()) {}
  bool U8(uint8_t* v) {
    if (left_ < 1) return false;
    *v = *p_;
    Skip(1);
    return true;
  }
  bool U16(uint16_t* v) {
    if (left_ < 2) return false;
    *v = LoadLE16(p_);
    Skip(2);
    return true;
  }
  bool U32(uint32_t* v) {
    if (left_ < 4) return false;
    *v = LoadLE32(p_);
    Skip(4);
    return true;
  }
  bool U64(uint64_t* v) {
    if (left_ < 8) return false;
    *v = LoadLE64(p_);
    Skip(8);
    return true;
  }
  bool Text(std::string* s) {
    const char* bytes = nullptr;
    uint16_t n = 0;
    if (!Text(&bytes, &n)) return false;
    s->assign(bytes, n);
    return true;
  }
  // A text in place: its bytes stay in the string read.
  bool Text(const char** bytes, uint16_t* n) {
    // U16 has set *n before the second test reads it. When the text is cut short the length is
    // already consumed, so a caller gives up on the first false.
    if (!U16(n) || left_ < *n) return false;
    *bytes = reinterpret_cast<const char*>(p_);
    Skip(*n);
    return true;
  }
  bool done() const { return left_ == 0; }

 private:
  void Skip(std::size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  std::size_t left_;
};

}  // namespace

// A table with id 7 and one 16-bit column holding -2 gives 07 00 00 00, 01 00, FE FF. On an error
// after the count check `out` may hold part of a record.
int EncodeRecord(const Table& table, const std::vector<Value>& values, std::string* out) {
  if (values.size() != table.columns.size()) return kErrBadArgument;
  out->clear();
  Put32(out, table.id);
  Put16(out, uint16_t(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    KeyType type = table.columns[i].type;
    const Value& v = values[i];
    // Must come before the std::get calls below, which throw when the value holds another
    // alternative.
    if (!ValueFits(type, v)) return kErrBadArgument;
    switch (type) {
      case kKeyText:
      case kKeyTextNoCase: {
        const std::string& s = std::get<std::string>(v);
        if (s.size() > kMaxTextBytes) return kErrRecordTooLarge;
        PutText(out, s);
        break;
      }
      case kKeyInt16:
      case kKeyUInt16:
        // Signed and unsigned share the low 16 bits: -2 and 65534 both give FE FF, and the column
        // type tells DecodeValue which was meant.
        Put16(out, uint16_t(std::get<int64_t>(v)));
        break;
      case kKeyInt32:
      case kKeyUInt32:
      case kKeyDate:
        Put32(out, uint32_t(std::get<int64_t>(v)));
        break;
      case kKeyInt64:
        Put64(out, uint64_t(std::get<int64_t>(v)));
        break;
      case kKeyFloat64: {
        uint64_t bits;
        double d = std::get<double>(v);
        std::memcpy(&bits, &d, 8);
        Put64(out, bits);
        break;
      }
      default:
        return kErrBadArgument;
    }
  }
  // Texts that each fit can still add up to too much, so the whole is measured once built.
  return out->size() > std::size_t(kMaxRecordSize) ? kErrRecordTooLarge : kOk;
}

// Works on records and table rows alike, as both begin with the id. Fewer than 4 bytes give false
// and leave *table_id alone.
bool PayloadTableId(const std::string& payload, uint32_t* table_id) {
  Reader r(payload);
  return r.U32(table_id);
}

namespace {

// Reads one value of a column of type `type` into *value; false when the
// payload ends or the type is unknown. A text goes into the string *value
// holds already, when it holds one (no new allocation for a reused record).
bool DecodeValue(KeyType type, Reader& r, Value* value) {
  switch (type) {
    case kKeyText:
    case kKeyTextNoCase: {
      const char* bytes = nullptr;
      uint16_t n = 0;
      // A text holds no zero byte: such a value could not be written again.
      if (!r.Text(&bytes, &n) || std::memchr(bytes, 0, n) != nullptr) return false;
      if (std::string* s = std::get_if<std::string>(value)) {
        s->assign(bytes, n);
      } else {
        *value = std::string(bytes, n);
      }
      return true;
    }
    case kKeyInt16:
    case kKeyUInt16: {
      uint16_t v;
      if (!r.U16(&v)) return false;
      *value = type == kKeyInt16 ? int64_t(int16_t(v)) : int64_t(v);
      return true;
    }
    case kKeyInt32:
    case kKeyDate:
    case kKeyUInt32: {
      uint32_t v;
      if (!r.U32(&v)) return false;
      *value = type == kKeyUInt32 ? int64_t(v) : int64_t(int32_t(v));
      return true;
    }
    case kKeyInt64: {
      uint64_t v;
      if (!r.U64(&v)) return false;
      *value = int64_t(v);
      return true;
    }
    case kKeyFloat64: {
      uint64_t v;
      if (!r.U64(&v)) return false;
      double d;
      std::memcpy(&d, &v, 8);
      *value = d;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Refuses a payload of another table or with another column count before touching `values`; a
// failure later leaves them partly overwritten.
bool DecodeRecord(const Table& table, const std::string& payload, std::vector<Value>* values) {
  Reader r(payload);
  uint32_t id;
  uint16_t count;
  if (!r.U32(&id) || id != table.id || !r.U16(&count) || count != table.columns.size())
    return false;
  // The values of a record decoded before are overwritten in place.
  values->resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!DecodeValue(table.columns[i].type, r, &(*values)[i])) return false;
  }
  // Trailing bytes mean the payload does not match the table's columns.
  return r.done();
}

// Does not check the definition; DecodeTableRow does that when the row is read back.
void EncodeTableRow(const Table& table, std::string* out) {
  out->clear();
  Put32(out, table.id);
  out->push_back(char(kRowKindTable));
  PutText(out, table.name);
  Put16(out, uint16_t(table.columns.size()));
  for (const Column& c : table.columns) {
    out->push_back(char(c.type));
    PutText(out, c.name);
  }
  Put16(out, uint16_t(table.indexes.size()));
  // Key number 3, unique, over columns 0 and 2 is stored as 03 01 02, 00 00, 02 00.
  for (const Index& ix : table.indexes) {
    out->push_back(char(ix.key_number));
    out->push_back(char(ix.unique ? 1 : 0));
    out->push_back(char(ix.columns.size()));
    for (uint16_t c : ix.columns) Put16(out, c);
  }
}

// On false, *table has lost its old content and may hold part of the row.
bool DecodeTableRow(const std::string& row, Table* table) {
  Reader r(row);
  uint8_t kind;
  uint16_t columns, indexes;
  *table = Table{};
  if (!r.U32(&table->id) || !r.U8(&kind) || kind != kRowKindTable || !r.Text(&table->name) ||
      !r.U16(&columns)) {
    return false;
  }
  // Nothing is reserved from the stored count: one too high for the row just fails at the first
  // read past its end.
  for (uint16_t i = 0; i < columns; ++i) {
    Column c;
    uint8_t type;
    if (!r.U8(&type) || !r.Text(&c.name)) return false;
    // May be no known type yet; TableDefinitionValid rejects it at the end.
    c.type = KeyType(type);
    table->columns.push_back(std::move(c));
  }
  if (!r.U16(&indexes)) return false;
  for (uint16_t i = 0; i < indexes; ++i) {
    Index ix;
    uint8_t unique, n;
    if (!r.U8(&ix.key_number) || !r.U8(&unique) || !r.U8(&n)) return false;
    ix.unique = unique != 0;
    for (uint8_t k = 0; k < n; ++k) {
      uint16_t c;
      if (!r.U16(&c)) return false;
      ix.columns.push_back(c);
    }
    table->indexes.push_back(std::move(ix));
  }
  return r.done() && TableDefinitionValid(*table);
}

// Needs at least one column but no index. Column names must differ, compared byte for byte, and so
// must key numbers.
bool TableDefinitionValid(const Table& table) {
  if (table.name.empty() || table.name.size() > kMaxNameBytes || table.columns.empty() ||
      table.columns.size() > kMaxColumns) {
    return false;
  }
  std::set<std::string> names;
  for (const Column& c : table.columns) {
    if (c.name.empty() || c.name.size() > kMaxNameBytes || !IsColumnType(c.type) ||
        !names.insert(c.name).second) {
      return false;
    }
  }
  std::set<int> keys;
  for (const Index& ix : table.indexes) {
    if (ix.key_number < kFirstUserKey || ix.key_number > kLastUserKey || ix.columns.empty() ||
        ix.columns.size() > kMaxIndexColumns || !keys.insert(ix.key_number).second) {
      return false;
    }
    for (uint16_t c : ix.columns) {
      // Columns are named by position from 0: with three columns, 2 passes and 3 fails.
      if (c >= table.columns.size()) return false;
    }
  }
  return true;
}

}  // namespace zem::btree
