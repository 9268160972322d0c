/*
 * Tests the building, checking and freeing of key conversion lists against real database files.
 * The GetSchemaTest fixture creates a file, optionally patches its custom header, opens it through
 * the engine and hands the resulting list to a ListPtr, while the log lines are drained from the
 * channel and compared. Parameterised suites derived from it cover the choice of schema, the
 * signature and version check, the cutting of long names and running out of memory. The last suite
 * calls rbd_convschema directly with small hand-made definitions. Byte offsets and allocation
 * numbers are written out as literals, so a change of layout or of allocation order shows up here.
 */
#include "rebuild/key_schema.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_test_support.h"
#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/os/heap.h"
#include "resources/resource_ids.h"

namespace zem::rebuild {
namespace {

using btree::DbControlBlock;
using btree::KeyDescriptor;

// Key numbers of each conversion list, in list order, end entry excluded.
std::vector<int> Keys(std::vector<int> file_keys) {
  // The common keys follow the file's own, 241 before 240, just as rbd_getschema appends them.
  file_keys.push_back(241);
  file_keys.push_back(240);
  return file_keys;
}
// The order is that of the schema table, not numeric: 19 comes before 18, and 31 and 30 before 29.
// The comparison is on whole vectors, so sorting these would fail the tests.
const std::vector<int> kKoltabKeys =
    Keys({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
          17, 19, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 31, 30, 29});
const std::vector<int> kVarmendKeys =
    Keys({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
const std::vector<int> kTreskoKeys =
    Keys({1,   2,   3,   4,   5,   6,   7,   8,   51,  52,  53,  54,  55, 56,
          101, 102, 103, 104, 151, 152, 153, 154, 155, 156, 161, 162, 163});
// With no keys of its own, a file gets just 241 and 240.
const std::vector<int> kCommonKeys = Keys({});

const std::string kFromHeader = "Filename received from the header: ";
const std::string kNoHeaderName = "Can't receive filename from the header.";
const std::string kUsingFile = "Using the file name: ";

// Owns a conversion list for the length of a test.
struct ListDeleter {
  void operator()(KeyDescriptor* list) const { rbd_freeschema(list); }
};
using ListPtr = std::unique_ptr<KeyDescriptor, ListDeleter>;

// Relies on the end entry with key number 0; a list without one would be read past its end.
std::vector<int> KeyNumbers(const KeyDescriptor* list) {
  std::vector<int> keys;
  for (const KeyDescriptor* e = list; e->keyNumber != 0; ++e) keys.push_back(e->keyNumber);
  return keys;
}

const KeyDescriptor* FindKey(const KeyDescriptor* list, int key_number) {
  for (const KeyDescriptor* e = list; e->keyNumber != 0; ++e) {
    if (e->keyNumber == key_number) return e;
  }
  return nullptr;
}

// Real database files in the fixture's temporary folder, read back through
// the engine; the log lines are captured from the channel's queue.
class GetSchemaTest : public channel::testing::ChannelTest {
 protected:
  // Creates `file_name` whose custom header names `schema_name` ("" = none).
  std::string MakeDatabase(const std::string& file_name, const std::string& schema_name) {
    // The returned path is used after the database is closed, so Patch and GetSchema work on a
    // finished file.
    std::string path = (dir_ / file_name).string();
    btree::CreateOptions options;
    options.schema_name = schema_name;
    std::unique_ptr<btree::Database> db;
    EXPECT_EQ(btree::Database::Create(path, options, &db), 0) << path;
    if (db) {
      EXPECT_EQ(db->Close(), 0);
    }
    return path;
  }

  // Overwrites bytes of the file; custom-header offsets are file offsets.
  static void Patch(const std::string& path, off_t offset, const std::string& bytes) {
    // Opened without O_CREAT or O_TRUNC, so the file must exist and all bytes outside the patch
    // stay as they were.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    ::close(fd);
  }

  // Opens `path` and runs rbd_getschema on it; `fail_at` arms the allocation
  // failure hook for the call (1 = its first allocation).
  int GetSchema(const std::string& path, ListPtr* list, uint32_t signature = SCHEMA_SIGNATURE,
                uint16_t version = SCHEMA_VERSION, long fail_at = 0) {
    auto* cb =
        static_cast<DbControlBlock*>(os::MemAlloc(os::kMemMoveableZeroed, sizeof(DbControlBlock)));
    EXPECT_NE(cb, nullptr);
    EXPECT_EQ(btree::_bopen(cb, path.c_str(), btree::kOpenRead, 1), 0) << path;
    // The address of the control block serves as a marker that no valid list can equal, which
    // tells a list set to null from one that was never set.
    KeyDescriptor* const kUnset = reinterpret_cast<KeyDescriptor*>(cb);
    KeyDescriptor* raw = kUnset;  // must be overwritten on every path
    // Armed after the control block is allocated and the file opened, so allocation numbers count
    // from the start of rbd_getschema. It is disarmed right after the call to keep the closing
    // steps unaffected.
    os::MemAllocFailAt(fail_at);
    int result = rbd_getschema(cb, path.c_str(), &raw, signature, version);
    os::MemAllocFailAt(0);
    EXPECT_NE(raw, kUnset) << "list left unset";
    // The marker must not reach the ListPtr, whose deleter would treat the control block as a list
    // and free it.
    list->reset(raw == kUnset ? nullptr : raw);
    EXPECT_EQ(btree::mclose(cb), 0);
    os::MemFree(cb);
    return result;
  }

  // Empties the list after copying it, so each call returns only the lines logged since the one
  // before.
  std::vector<std::string> TakeLines() {
    channel::testing::DrainAll(view_);
    std::vector<std::string> lines = view_.Lines(res::IDC_LOG_LIST);
    view_.ListClear(res::IDC_LOG_LIST);
    return lines;
  }
};

struct ChoiceCase {
  const char* label;
  std::string file_name;
  std::string header_name;  // "" = the header holds no name
  std::vector<int> keys;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.label; }

class SchemaChoiceTest : public GetSchemaTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(SchemaChoiceTest, BuildsListOfChosenSchema) {
  const ChoiceCase& c = GetParam();
  std::string path = MakeDatabase(c.file_name, c.header_name);
  ListPtr list;
  ASSERT_EQ(GetSchema(path, &list), 0);
  ASSERT_NE(list, nullptr);
  // Compares the whole sequence, which covers the choice of schema, the order of its keys and the
  // common keys at the end.
  EXPECT_EQ(KeyNumbers(list.get()), c.keys);
  // The log tells where the name came from: two lines when the file name had to stand in, one when
  // the header supplied it.
  if (c.header_name.empty()) {
    EXPECT_EQ(TakeLines(),
              (std::vector<std::string>{kNoHeaderName, kUsingFile + c.file_name + "."}));
  } else {
    EXPECT_EQ(TakeLines(), std::vector<std::string>{kFromHeader + c.header_name + "."});
  }
}

// The names match without regard to case but only as a whole: "KOLTAB.SI" and "dir/KOLTAB.SIT" in
// the header select nothing. A directory is dropped only from the path, and a header name that
// matches no schema does not fall back to the path.
INSTANTIATE_TEST_SUITE_P(
    ByName, SchemaChoiceTest,
    ::testing::Values(ChoiceCase{"HeaderUpperCase", "data.dat", "KOLTAB.SIT", kKoltabKeys},
                      ChoiceCase{"HeaderLowerCase", "data.dat", "koltab.sit", kKoltabKeys},
                      ChoiceCase{"HeaderWinsOverPath", "TRESKO.DAT", "VARMEND.DAT", kVarmendKeys},
                      ChoiceCase{"HeaderMixedCase", "x.dat", "Tresko.Dat", kTreskoKeys},
                      ChoiceCase{"UnmatchedHeaderWinsOverPath", "KOLTAB.SIT", "OTHER.DAT",
                                 kCommonKeys},
                      ChoiceCase{"HeaderWithDirectory", "data.dat", "dir/KOLTAB.SIT", kCommonKeys},
                      ChoiceCase{"HeaderNamePrefix", "data.dat", "KOLTAB.SI", kCommonKeys},
                      ChoiceCase{"PathUpperCase", "VARMEND.DAT", "", kVarmendKeys},
                      ChoiceCase{"PathLowerCase", "tresko.dat", "", kTreskoKeys},
                      ChoiceCase{"PathKoltab", "KolTab.Sit", "", kKoltabKeys},
                      ChoiceCase{"PathUnknown", "clients.dat", "", kCommonKeys}),
    [](const auto& info) { return std::string(info.param.label); });

// Bytes of every entry of the segment array of `key`: 11 per segment, the
// end entry last.
std::vector<uint8_t> SegmentBytes(const KeyDescriptor& key, int segments) {
  // Reads the array as one run of bytes across its entries, so `segments` must not exceed the real
  // count. Two segments give 11 * 3 = 33 bytes with the end entry.
  const uint8_t* bytes = key.segments[0].bytes;
  return std::vector<uint8_t>(bytes, bytes + 11 * (segments + 1));
}

// Builds the expected bytes by hand instead of using the engine's setters, so an error in those
// would show. Positions must fit in one byte, and the zero flag bytes stand for definitions whose
// flag is not 0.
std::vector<uint8_t> ExpectedSegments(std::vector<std::pair<int, int>> type_position) {
  std::vector<uint8_t> bytes;
  for (auto [type, position] : type_position) {
    std::vector<uint8_t> entry(11, 0);
    entry[0] = uint8_t(type);
    entry[1] = uint8_t(position);  // little-endian, high bytes zero
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  std::vector<uint8_t> end(11, 0);
  // 31 is the type that marks the end entry, which has no other content.
  end[0] = 31;
  bytes.insert(bytes.end(), end.begin(), end.end());
  return bytes;
}

// Picks keys of each schema and compares engine type and segments. Type 8 is the composite one,
// and it is the only one here that comes with segments.
TEST_F(GetSchemaTest, EntriesCarryEngineTypesAndSegmentArrays) {
  const struct {
    const char* schema;
    int key;
    int key_type;
    std::vector<std::pair<int, int>> segments;  // (engine type, position); empty = none
  } kCases[] = {
      {"KOLTAB.SIT", 241, 8, {{2, 0}, {0, 1}, {2, 2}}},
      {"KOLTAB.SIT", 240, 8, {{2, 0}, {2, 2}}},
      {"KOLTAB.SIT", 1, 0, {}},
      {"KOLTAB.SIT", 5, 11, {}},
      {"KOLTAB.SIT", 17, 2, {}},
      {"KOLTAB.SIT", 21, 8, {{0, 1}, {4, 4}, {4, 2}, {4, 9}}},
      {"KOLTAB.SIT", 24, 8, {{0, 2}, {4, 1}}},
      {"VARMEND.DAT", 9, 1, {}},
      {"VARMEND.DAT", 20, 8, {{2, 1}, {1, 0}, {5, 2}}},
      {"TRESKO.DAT", 54, 0, {}},
      {"TRESKO.DAT", 163, 8, {{2, 1}, {0, 2}, {0, 4}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.schema) + " key " + std::to_string(c.key));
    // The key number in front gives each case a file of its own, such as "21KOLTAB.SIT". That name
    // matches no schema, so the list can only come from the name in the header.
    std::string path = MakeDatabase(std::to_string(c.key) + c.schema, c.schema);
    ListPtr list;
    ASSERT_EQ(GetSchema(path, &list), 0);
    const KeyDescriptor* entry = FindKey(list.get(), c.key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->keyType, c.key_type);
    if (c.segments.empty()) {
      EXPECT_EQ(entry->segments, nullptr);
    } else {
      ASSERT_NE(entry->segments, nullptr);
      EXPECT_EQ(SegmentBytes(*entry, int(c.segments.size())), ExpectedSegments(c.segments));
    }
  }
}

// The stored values are written into the file and the expected ones passed to the call; `result`
// is its return value.
struct HeaderCase {
  const char* label;
  uint32_t stored_signature;
  uint16_t stored_version;
  bool zero_header;  // the whole custom header zeroed, so it holds no name either
  uint32_t expected_signature;
  uint16_t expected_version;
  int result;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

class HeaderCheckTest : public GetSchemaTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderCheckTest, ComparesSignatureAndVersion) {
  const HeaderCase& c = GetParam();
  // File name and header name select different schemas, so the resulting list shows which of the
  // two was used.
  std::string path = MakeDatabase("TRESKO.DAT", "VARMEND.DAT");
  // Taken after the database is created and closed, so the difference at the end belongs to the
  // call under test.
  const long blocks_before = os::MemAllocOutstanding();
  if (c.zero_header) {
    // 194 bytes reach from the start of the file to the end of the version field: the signature is
    // at 188 to 191 and the version at 192 and 193. The name at 152 is wiped as well.
    Patch(path, 0, std::string(194, '\0'));
  } else {
    uint8_t stored[6];
    btree::StoreLE32(stored, c.stored_signature);
    btree::StoreLE16(stored + 4, c.stored_version);
    // Writes signature and version together, little-endian as rbd_getschema loads them, and leaves
    // the name before them intact.
    Patch(path, 188, std::string(reinterpret_cast<char*>(stored), 6));
  }
  ListPtr list;
  EXPECT_EQ(GetSchema(path, &list, c.expected_signature, c.expected_version), c.result);
  // The lines are taken before the blocks are counted, because a queued line is an allocation too.
  std::vector<std::string> lines = TakeLines();
  if (c.result != 0) {
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"Invalid database version."});
    EXPECT_EQ(os::MemAllocOutstanding(), blocks_before);
  } else if (c.zero_header) {
    ASSERT_NE(list, nullptr);
    // With the name wiped, the file name TRESKO.DAT decides, although the file was created for
    // VARMEND.DAT.
    EXPECT_EQ(KeyNumbers(list.get()), kTreskoKeys);
    EXPECT_EQ(lines, (std::vector<std::string>{kNoHeaderName, kUsingFile + "TRESKO.DAT."}));
  } else {
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KeyNumbers(list.get()), kVarmendKeys);
  }
}

constexpr uint32_t kSig = SCHEMA_SIGNATURE;
constexpr uint16_t kVer = SCHEMA_VERSION;

// A version above the expected one is refused just like one below it, as the test is for equality.
// In the last cases one zero expectation is enough to accept a header whose other value does not
// match.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCheckTest,
    ::testing::Values(HeaderCase{"Valid", kSig, kVer, false, kSig, kVer, 0},
                      HeaderCase{"NextVersion", kSig, 0x0301, false, kSig, kVer, 1},
                      HeaderCase{"OlderVersion", kSig, 0x0200, false, kSig, kVer, 1},
                      HeaderCase{"WrongSignature", 0x4D484354, kVer, false, kSig, kVer, 1},
                      HeaderCase{"SignatureBytesSwapped", 0x5343484D, kVer, false, kSig, kVer, 1},
                      HeaderCase{"ZeroHeaderExpected", 0, 0, true, kSig, kVer, 1},
                      HeaderCase{"ZeroHeaderNoSignatureExpected", 0, 0, true, 0, kVer, 0},
                      HeaderCase{"ZeroHeaderNoVersionExpected", 0, 0, true, kSig, 0, 0},
                      HeaderCase{"WrongValuesNothingExpected", 1, 2, false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(GetSchemaTest, UnreadableCustomHeaderFails) {
  // A control block with no open file: cgetcust refuses it.
  DbControlBlock cb{};
  // Starts as a non-null value that points nowhere, so the null check below proves that the
  // failing call reset it.
  KeyDescriptor* list = reinterpret_cast<KeyDescriptor*>(0x1);
  // The path names a known schema on purpose: a header that cannot be read ends the call instead
  // of falling back to the file name.
  EXPECT_EQ(rbd_getschema(&cb, "/nowhere/KOLTAB.SIT", &list, kSig, kVer), 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"Can't read custom header."});
}

struct LongNameCase {
  const char* label;
  std::string header_field;  // bytes 152..183 of the file ("" = header holds no name)
  std::string file_name;
  std::string logged_name;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.label; }

class LongNameTest : public GetSchemaTest, public ::testing::WithParamInterface<LongNameCase> {};

// The logged name shows where the cut fell. None of the names equals a schema's name, so the list
// is the common one in each case.
TEST_P(LongNameTest, NameIsCutAtThirtyOneBytesWithoutSplittingACharacter) {
  const LongNameCase& c = GetParam();
  std::string path = MakeDatabase(c.file_name, "");
  // Offset 152 is where the name field starts. It holds 31 bytes, up to 182, so a 32-byte field
  // also overwrites the byte behind it.
  if (!c.header_field.empty()) Patch(path, 152, c.header_field);
  ListPtr list;
  ASSERT_EQ(GetSchema(path, &list), 0);
  EXPECT_EQ(KeyNumbers(list.get()), kCommonKeys);
  if (c.header_field.empty()) {
    EXPECT_EQ(TakeLines(),
              (std::vector<std::string>{kNoHeaderName, kUsingFile + c.logged_name + "."}));
  } else {
    EXPECT_EQ(TakeLines(), std::vector<std::string>{kFromHeader + c.logged_name + "."});
  }
}

// The lengths place a character at a chosen distance from the limit: after 30 letters one byte is
// left, after 29 two, after 28 three.
const std::string kA30(30, 'A');
const std::string kA29(29, 'A');
const std::string kEAcute = "\xC3\xA9";        // two bytes
const std::string kEuro = "\xE2\x82\xAC";      // three bytes
const std::string kClef = "\xF0\x9D\x84\x9E";  // four bytes

// A character is kept only if all its bytes fit. 29 letters and a two-byte character fill exactly
// 31 and stay whole; 30 letters leave room for one byte of it, so it goes and 30 remain. With 28
// letters three of four bytes would fit, and the result is 28. Names from the path follow the same
// rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongNameTest,
    ::testing::Values(
        // Byte 183 lies beyond the name field and is never read.
        LongNameCase{"HeaderNoTerminator", kA30 + "BC", "data.dat", kA30 + "B"},
        LongNameCase{"HeaderTwoByteCharAcrossLimit", kA30 + kEAcute, "data.dat", kA30},
        LongNameCase{"HeaderTwoByteCharEndsAtLimit", kA29 + kEAcute + "Z", "data.dat",
                     kA29 + kEAcute},
        LongNameCase{"HeaderThreeByteCharAcrossLimit", kA29 + kEuro, "data.dat", kA29},
        LongNameCase{"HeaderFourByteCharAcrossLimit", std::string(28, 'A') + kClef, "data.dat",
                     std::string(28, 'A')},
        LongNameCase{"PathLongerThanLimit", "", kA30 + "BCDEF.dat", kA30 + "B"},
        LongNameCase{"PathCharAcrossLimit", "", kA30 + kEAcute + ".dat", kA30},
        LongNameCase{"PathExactlyAtLimit", "", kA29 + kEAcute, kA29 + kEAcute},
        // A long name that starts with a schema's name selects nothing.
        LongNameCase{"PathStartsWithSchemaName", "", "KOLTAB.SIT" + std::string(30, 'X'),
                     "KOLTAB.SIT" + std::string(21, 'X')}),
    [](const auto& info) { return std::string(info.param.label); });

struct OutOfMemoryCase {
  const char* label;
  std::string header_name;
  // The numbers count from the start of rbd_getschema, so any allocation added before the list
  // shifts all of them.
  long fail_at;  // allocation 1 is the line naming the file, 2 the list, then segment arrays
};

void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.label; }

class OutOfMemoryTest : public GetSchemaTest,
                        public ::testing::WithParamInterface<OutOfMemoryCase> {};

// Whichever allocation fails, the caller must get null, one report, and the same number of
// outstanding blocks as before, including the arrays of entries that were already converted.
TEST_P(OutOfMemoryTest, FreesEverythingAndReportsOnce) {
  const OutOfMemoryCase& c = GetParam();
  std::string path = MakeDatabase("data.dat", c.header_name);
  const long blocks_before = os::MemAllocOutstanding();
  ListPtr list;
  EXPECT_EQ(GetSchema(path, &list, kSig, kVer, c.fail_at), 1);
  EXPECT_EQ(list, nullptr);
  // The line with the name comes first, since the header has been read by the time the list is
  // allocated. The report must still get through after the failed allocation.
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{kFromHeader + c.header_name + ".", "Out of memory."}));
  EXPECT_EQ(os::MemAllocOutstanding(), blocks_before);
}

// With OTHER.DAT no schema is selected, so the arrays of 241 and 240 move up to allocations 3 and
// 4.
INSTANTIATE_TEST_SUITE_P(Cases, OutOfMemoryTest,
                         ::testing::Values(
                             // KOLTAB.SIT: arrays of keys 19, 18, 20, 21, 24 (allocations 3 to 7),
                             // then of the common keys 241 and 240 (8 and 9).
                             OutOfMemoryCase{"List", "KOLTAB.SIT", 2},
                             OutOfMemoryCase{"FirstSegmentArray", "KOLTAB.SIT", 3},
                             OutOfMemoryCase{"ThirdSegmentArray", "KOLTAB.SIT", 5},
                             OutOfMemoryCase{"FirstCommonArray", "KOLTAB.SIT", 8},
                             OutOfMemoryCase{"LastCommonArray", "KOLTAB.SIT", 9},
                             OutOfMemoryCase{"CommonOnlyFirst", "OTHER.DAT", 3},
                             OutOfMemoryCase{"CommonOnlyLast", "OTHER.DAT", 4}),
                         [](const auto& info) { return std::string(info.param.label); });

// Pins the allocation count that the cases above rely on: a KOLTAB.SIT list
// needs exactly nine allocations.
TEST_F(GetSchemaTest, KoltabListNeedsNineAllocations) {
  std::string path = MakeDatabase("data.dat", "KOLTAB.SIT");
  ListPtr list;
  // Arming the tenth allocation must have no effect: one log line, one list and seven segment
  // arrays make nine. The case above that fails at 9 shows that the ninth does take place.
  EXPECT_EQ(GetSchema(path, &list, kSig, kVer, 10), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(KeyNumbers(list.get()), kKoltabKeys);
}

// Adds nothing to the fixture; it only gives the direct tests of rbd_convschema a suite name of
// their own.
class ConvSchemaTest : public GetSchemaTest {};

// Covers the refusals that come before any allocation, so entries on the stack are enough and
// nothing has to be freed.
TEST_F(ConvSchemaTest, RejectsMissingArgumentsAndUnknownTypes) {
  KeyDescriptor entries[4] = {};
  auto common = CommonSchema();
  EXPECT_EQ(rbd_convschema(nullptr, common.data(), 2), nullptr);
  EXPECT_EQ(rbd_convschema(entries, nullptr, 2), nullptr);
  EXPECT_EQ(rbd_convschema(entries, common.data(), 0), nullptr);
  // None of the three refused calls may have touched the entries.
  EXPECT_EQ(entries[0].keyNumber, 0);

  // A composite segment inside a composite key is refused, because a segment must be of a
  // single-value type.
  const SchemaSegmentDef composite_segment[] = {{8, 0, {}, kSchemaTypeComposite, 1}};
  // Key 7 has a schema type without a mapping, and key 8 is composite with a segment of the
  // composite type.
  const SchemaKeyDef bad[] = {
      {20, 7, {}, 0, {}, 1, 11, nullptr, 0, {}},
      {20, 8, {}, 0, {}, 1, kSchemaTypeComposite, composite_segment, 1, {}},
  };
  for (const SchemaKeyDef& definition : bad) {
    SCOPED_TRACE(definition.number);
    KeyDescriptor entry[2] = {};
    EXPECT_EQ(rbd_convschema(entry, &definition, 1), nullptr);
    // For key 8 this shows that the segments are checked before their array is allocated.
    EXPECT_EQ(entry[0].segments, nullptr);
  }
  EXPECT_EQ(rbd_freeschema(nullptr), 0);
}

// Converts one simple and one composite key and compares the result byte by byte, which the tests
// through rbd_getschema cannot do for a segment whose flag is 0.
TEST_F(ConvSchemaTest, ReturnsEntryAfterLastAndFlagsZeroFlagSegments) {
  // Flags 0 and 1 cover both sides of the inversion, and schema types 4 and 9 become engine types
  // 4 and 11.
  const SchemaSegmentDef segments[] = {{8, 3, {}, 4, 0}, {8, 200, {}, 9, 1}};
  const SchemaKeyDef definitions[] = {
      {20, 9, {}, 0, {}, 1, 7, nullptr, 0, {}},
      {20, 12, {}, 0, {}, 2, kSchemaTypeComposite, segments, 2, {}},
  };
  // Three zeroed entries for two definitions: the third stays at key number 0 and ends the list,
  // which the deleter needs.
  auto* list =
      static_cast<KeyDescriptor*>(os::MemAlloc(os::kMemMoveableZeroed, 3 * sizeof(KeyDescriptor)));
  ASSERT_NE(list, nullptr);
  // Takes ownership before the conversion, so the list and its segment arrays are freed even if an
  // assertion ends the test early.
  ListPtr owner(list);
  EXPECT_EQ(rbd_convschema(list, definitions, 2), list + 2);
  EXPECT_EQ(list[0].keyNumber, 9);
  EXPECT_EQ(list[0].keyType, 6);
  EXPECT_EQ(list[1].keyNumber, 12);
  EXPECT_EQ(list[1].keyType, 8);
  ASSERT_NE(list[1].segments, nullptr);
  // Each row is one 11-byte entry: type in byte 0, position from byte 1, flag in byte 6. The
  // segment defined with flag 0 has a 1 there, the one with flag 1 has a 0.
  EXPECT_EQ(SegmentBytes(list[1], 2), (std::vector<uint8_t>{4,  3,   0, 0, 0, 0, 1, 0, 0, 0, 0,  //
                                                            11, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            31, 0,   0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(list[2].keyNumber, 0);
  EXPECT_TRUE(TakeLines().empty());
}

// A failing segment array leaves the written entries for rbd_freeschema: the
// failed entry keeps its key number and a null array.
TEST_F(ConvSchemaTest, OutOfMemoryKeepsWrittenEntries) {
  auto* list =
      static_cast<KeyDescriptor*>(os::MemAlloc(os::kMemMoveableZeroed, 3 * sizeof(KeyDescriptor)));
  ASSERT_NE(list, nullptr);
  ListPtr owner(list);
  // The list is already allocated, so allocation 1 is the segment array of key 241 and allocation
  // 2, which fails, is that of key 240.
  os::MemAllocFailAt(2);
  EXPECT_EQ(rbd_convschema(list, CommonSchema().data(), 2), nullptr);
  os::MemAllocFailAt(0);
  EXPECT_EQ(list[0].keyNumber, 241);
  EXPECT_NE(list[0].segments, nullptr);
  // The number is written before the array is requested, so the entry is not mistaken for the end
  // of the list. The walk in rbd_freeschema passes over it to the zeroed third entry.
  EXPECT_EQ(list[1].keyNumber, 240);
  EXPECT_EQ(list[1].segments, nullptr);
  channel::testing::DrainAll(view_);
  EXPECT_EQ(view_.Lines(res::IDC_LOG_LIST), std::vector<std::string>{"Out of memory."});
}

}  // namespace
}  // namespace zem::rebuild
