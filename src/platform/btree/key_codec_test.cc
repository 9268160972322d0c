/*
 * Checks the key encodings by the property that indexes rely on: byte order equals value order. A
 * table of ascending values for each type drives the main test through the Key helper, and
 * separate tests cover values that must share a key, composite keys and refused values.
 */
#include "platform/btree/key_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zem::btree {
namespace {

std::string Key(KeyType type, const Value& v, bool composite = false) {
  std::string out;
  EXPECT_TRUE(AppendKeyValue(type, v, composite, &out));
  return out;
}

// Each row lists values in ascending typed order; their key bytes must sort
// the same way.
struct OrderCase {
  const char* name;
  KeyType type;
  std::vector<Value> ascending;
};

const double kInf = std::numeric_limits<double>::infinity();

// Neighbouring values are picked to expose a wrong encoding: 255 and 256 would swap places if
// stored little-endian, -1 and 0 if the sign bit were not flipped, and "apple" and "BANANA" if
// case were not folded.
const OrderCase kOrderCases[] = {
    {"text",
     kKeyText,
     {std::string(""), std::string("A"), std::string("AB"), std::string("B"), std::string("a")}},
    {"text no case",
     kKeyTextNoCase,
     {std::string("apple"), std::string("BANANA"), std::string("cherry")}},
    {"int32",
     kKeyInt32,
     {int64_t(INT32_MIN), int64_t(-1), int64_t(0), int64_t(1), int64_t(INT32_MAX)}},
    {"date", kKeyDate, {int64_t(-3653), int64_t(0), int64_t(20000)}},
    {"uint32", kKeyUInt32, {int64_t(0), int64_t(255), int64_t(256), int64_t(UINT32_MAX)}},
    {"int16", kKeyInt16, {int64_t(INT16_MIN), int64_t(-2), int64_t(0), int64_t(INT16_MAX)}},
    {"uint16", kKeyUInt16, {int64_t(0), int64_t(1), int64_t(UINT16_MAX)}},
    {"int64", kKeyInt64, {int64_t(INT64_MIN), int64_t(-1), int64_t(0), int64_t(INT64_MAX)}},
    {"float64", kKeyFloat64, {-kInf, -1e300, -1.5, -1e-300, 0.0, 1e-300, 2.5, 1e300, kInf}},
};

TEST(KeyCodecTest, KeyBytesSortLikeTheirValues) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    // Comparing neighbours is enough, as the order is transitive. std::string compares its chars
    // as unsigned bytes, just as memcmp does.
    for (std::size_t i = 1; i < c.ascending.size(); ++i) {
      EXPECT_LT(Key(c.type, c.ascending[i - 1]), Key(c.type, c.ascending[i])) << "at " << i;
    }
  }
}

TEST(KeyCodecTest, NoCaseFoldsAndNegativeZeroEqualsZero) {
  EXPECT_EQ(Key(kKeyTextNoCase, std::string("Smith")), Key(kKeyTextNoCase, std::string("SMITH")));
  EXPECT_EQ(Key(kKeyFloat64, -0.0), Key(kKeyFloat64, 0.0));
}

TEST(KeyCodecTest, CompositeKeysSortBySegmentsInTurn) {
  auto composite = [](const std::string& name, int64_t n) {
    return Key(kKeyText, name, true) + Key(kKeyInt32, n, true);
  };
  // A shorter text sorts before its extensions whatever follows it.
  EXPECT_LT(composite("ab", 999), composite("abc", -5));
  // The texts tie, so the integer decides: 7FFFFFFF for -1 against 80000000 for 0.
  EXPECT_LT(composite("ab", -1), composite("ab", 0));
}

TEST(KeyCodecTest, ValuesThatDoNotSuitTheirTypeAreRefused) {
  std::string out;
  EXPECT_FALSE(AppendKeyValue(kKeyInt16, int64_t(40000), false, &out));
  EXPECT_FALSE(AppendKeyValue(kKeyUInt32, int64_t(-1), false, &out));
  EXPECT_FALSE(AppendKeyValue(kKeyText, int64_t(1), false, &out));
  // The explicit length keeps the zero byte in the string; without it the literal would end at
  // "a".
  EXPECT_FALSE(AppendKeyValue(kKeyText, std::string("a\0b", 3), false, &out));
  // kKeyComposite names a whole key, not a segment, so it falls to the default case.
  EXPECT_FALSE(AppendKeyValue(kKeyComposite, int64_t(1), false, &out));
}

}  // namespace
}  // namespace zem::btree
