/*
 * Checks reading and line-wise editing of ini files by putting known text on disk, calling the
 * profile functions, and comparing both the returned values and the file's raw text. The fixture
 * names a file in a temporary folder without creating it, so a test starts with no file unless it
 * writes one itself or through ProfileWriteString. Reads mostly go through the helper Get, whose
 * fixed default marks an absent key. Several tests walk a table of cases and label each with
 * SCOPED_TRACE, so a failure inside the loop names its row. The write filter outlives a single
 * test, so it is cleared after each one.
 */
#include "platform/site/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/os_test_support.h"

namespace zem::site {
namespace {

namespace fs = std::filesystem;
using os::testing::ReadText;
using os::testing::TestFolder;
using os::testing::WriteText;

// An operator-edited file: comments, blanks around "=", a quoted value, keys
// and a section this program does not know about.
const char kHandWritten[] =
    "; Settings of the rebuild utility\n"
    "\n"
    "[RebuildActions]\n"
    "; set by hand to offer Merge\n"
    "ShowMerge=1\n"
    "action = Compact\n"
    "Replace=7\n"
    "Empty=\n"
    "Operator=J. Doe\n"
    "\n"
    "[Site]\n"
    "# hash comments count too\n"
    "Name=north\n"
    "[RebuildDirectories]\n"
    "SourceDir=\"  /data/with blanks  \"\n"
    "; closing remark\n";

// gtest builds a new fixture object for each test, so the folder and the file name are not shared
// between tests; only the write filter could carry over.
class ProfileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a file name built
  // from an empty folder path.
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    ini_ = folder_.File("rebuild.ini");
  }
  // gtest runs this even when an assertion ended the test body early, so a filter set by one test
  // cannot make writes fail in the next.
  void TearDown() override { SetProfileWriteFilterForTesting(nullptr); }

  // Returns the text delivered for the key and, if asked, the count in *result. The default "dflt"
  // keeps an absent key (text "dflt", count 4) apart from a present but empty one (text "", count
  // 0).
  std::string Get(const std::string& section, const std::string& key, int* result = nullptr) {
    // Starts with text that no case expects, so a call that leaves the output untouched shows up
    // as "stale" rather than passing as an empty value.
    std::string value = "stale";
    int n = ProfileGetString(section, key, "dflt", value, ini_);
    if (result != nullptr) *result = n;
    return value;
  }

  TestFolder folder_;
  // Only a name after SetUp; the file appears when a test writes it.
  std::string ini_;
};

// The counts are lengths after trimming: "action = Compact" gives 7. For SourceDir the quotes are
// dropped but the blanks inside them stay, so 2 + 17 + 2 = 21 characters.
TEST_F(ProfileTest, GetStringFindsKeysWithoutRegardToCase) {
  WriteText(ini_, kHandWritten);
  const struct {
    const char* section;
    const char* key;
    const char* value;
    int result;
  } kCases[] = {
      {"RebuildActions", "Action", "Compact", 7},
      {"REBUILDACTIONS", "aCTION", "Compact", 7},
      {"RebuildActions", "Operator", "J. Doe", 6},
      {"RebuildActions", "Empty", "", 0},
      {"RebuildActions", "Missing", "dflt", 4},
      {"NoSuchSection", "Action", "dflt", 4},
      {"Site", "Name", "north", 5},
      {"RebuildDirectories", "SourceDir", "  /data/with blanks  ", 21},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    int result = -1;
    EXPECT_EQ(Get(c.section, c.key, &result), c.value);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(ProfileTest, UnreadableOrMissingFileGivesTheDefault) {
  EXPECT_EQ(Get("RebuildActions", "Action"), "dflt");  // no file yet
  std::string empty;
  // With an empty default the count is that of the default, 0, just as it would be for a present,
  // empty value.
  EXPECT_EQ(ProfileGetString("RebuildActions", "Action", "", empty, ini_), 0);
  EXPECT_EQ(ProfileGetInt("RebuildActions", "Replace", 5, ini_), 5);
  // The path now exists but cannot be read as a file, so the default must also come back when
  // reading fails, not just when the name is absent.
  ASSERT_TRUE(fs::create_directory(ini_));  // a folder where the file should be
  EXPECT_EQ(Get("RebuildActions", "Action"), "dflt");
  EXPECT_EQ(ProfileGetInt("RebuildActions", "Replace", 5, ini_), 5);
}

TEST_F(ProfileTest, GetIntReadsLeadingDecimalNumber) {
  // 99999999999 is beyond INT_MAX (2147483647), so the huge and tiny rows test clamping instead of
  // wrapping. "12abc" stops at the "a" and gives 12.
  WriteText(ini_,
            "[a]\nseven=7\nnegative= -3 \ntext=abc\nempty=\nsuffix=12abc\n"
            "huge=99999999999\ntiny=-99999999999\nzero=0\n");
  // The default 42 differs from the other expected numbers. A present value without digits must
  // therefore give 0, and only the absent key may give 42.
  const struct {
    const char* key;
    int expected;
  } kCases[] = {
      {"seven", 7},      {"negative", -3},  {"text", 0}, {"empty", 0},   {"suffix", 12},
      {"huge", INT_MAX}, {"tiny", INT_MIN}, {"zero", 0}, {"absent", 42},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ProfileGetInt("A", c.key, 42, ini_), c.expected);
  }
}

TEST_F(ProfileTest, WriteCreatesFileAndSection) {
  ASSERT_NE(ProfileWriteString("RebuildActions", "Action", "Rebuild", ini_), 0);
  ASSERT_NE(ProfileWriteString("RebuildDirectories", "SourceDir", "/opt/zem", ini_), 0);
  // Differs from the first write in case alone, so it has to change that line's value instead of
  // adding a second section or key.
  ASSERT_NE(ProfileWriteString("rebuildactions", "ACTION", "Merge", ini_), 0);
  EXPECT_EQ(Get("RebuildActions", "Action"), "Merge");
  EXPECT_EQ(Get("RebuildDirectories", "SourceDir"), "/opt/zem");
  std::string text = ReadText(ini_);
  EXPECT_NE(text.find("[RebuildActions]"), std::string::npos) << text;
  EXPECT_NE(text.find("[RebuildDirectories]"), std::string::npos) << text;
  // The search is case-sensitive, so neither "Action" nor "[RebuildActions]" matches; only a key
  // line rewritten or added in the caller's spelling would.
  EXPECT_EQ(text.find("ACTION"), std::string::npos) << "the first spelling of a key stays\n"
                                                    << text;
}

TEST_F(ProfileTest, WriteKeepsCommentsOrderAndUnknownKeys) {
  WriteText(ini_, kHandWritten);
  // Two of these four writes change an existing line and two add one. " /x " has blanks at both
  // ends and must be stored in quotes, otherwise it would read back as "/x".
  ASSERT_NE(ProfileWriteString("RebuildActions", "Action", "Rebuild", ini_), 0);
  ASSERT_NE(ProfileWriteString("RebuildActions", "TransferRecords", "1", ini_), 0);
  ASSERT_NE(ProfileWriteString("RebuildDirectories", "SourceDir", " /x ", ini_), 0);
  ASSERT_NE(ProfileWriteString("RebuildDirectories", "DestinationDir", "/y", ini_), 0);

  std::string text = ReadText(ini_);
  // Everything the operator wrote is still there, in the order written.
  const char* kInOrder[] = {
      "; Settings of the rebuild utility",
      "[RebuildActions]",
      "; set by hand to offer Merge",
      "ShowMerge",
      "action",
      "Replace",
      "Operator",
      "[Site]",
      "# hash comments count too",
      "Name",
      "[RebuildDirectories]",
      "SourceDir",
      "; closing remark",
  };
  // Each search starts one past the previous hit, so a piece that has moved above its predecessor
  // is not found. "action" is in lower case as in the file, although the write passed "Action", so
  // this also checks that the spelling stays.
  std::size_t at = 0;
  for (const char* piece : kInOrder) {
    std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "lost or moved: " << piece << "\n" << text;
    at = found + 1;
  }
  EXPECT_EQ(Get("RebuildActions", "ShowMerge"), "1");
  EXPECT_EQ(Get("RebuildActions", "Replace"), "7");
  EXPECT_EQ(Get("RebuildActions", "Operator"), "J. Doe");
  EXPECT_EQ(Get("Site", "Name"), "north");
  EXPECT_EQ(Get("RebuildActions", "Action"), "Rebuild");
  EXPECT_EQ(Get("RebuildDirectories", "SourceDir"), " /x ");
  EXPECT_EQ(Get("RebuildDirectories", "DestinationDir"), "/y");

  // Further writes neither lose nor repeat anything.
  ASSERT_NE(ProfileWriteString("RebuildActions", "LogIt", "0", ini_), 0);
  // The second search must fail: a piece found twice means the rewrite repeated part of the file.
  std::string again = ReadText(ini_);
  for (const char* piece : {"; closing remark", "; set by hand to offer Merge", "Operator"}) {
    std::size_t first = again.find(piece);
    ASSERT_NE(first, std::string::npos) << piece << "\n" << again;
    EXPECT_EQ(again.find(piece, first + 1), std::string::npos) << piece << "\n" << again;
  }
}

// A write changes one line of the file (the key's own line, one new line in
// its section, or a new section at the end), every other byte stays, and every
// other key reads as before; a second write of the same value changes nothing.
// The first rows are hand-edited files on which writes once changed other
// keys: a section line without "]", a lone CR among the closing comments, a
// key whose name starts with a byte-order mark, a value in two pairs of quotes.
TEST_F(ProfileTest, WriteChangesOnlyTheKeysOwnLine) {
  const std::string kBom = "\xEF\xBB\xBF";
  // "[Site" has no "]", so the Operator line belongs to no section. Reads of it under Site and
  // under RebuildActions both give the default, and writing Site/Operator appends a new [Site]
  // section instead of touching that line.
  const std::string kBrokenSection =
      "[RebuildActions]\nAction=Merge\n[Site\nOperator=J. Doe\n[Other]\nx=1\n";
  // The lone CR ends the comment, which makes Operator a key of [Site]. Splitting at LF alone
  // would hide it inside the comment.
  const std::string kLoneCr =
      "[RebuildActions]\nAction=Merge\n[Site]\nName=north\n; closing remark\rOperator=J. Doe\n";
  // A read removes one pair of quotes and gives "Night shift" still in quotes. Storing such a
  // value in a single pair would lose the quotes on the next read.
  const std::string kNestedQuotes = "[Site]\nShift=\"\"Night shift\"\"\nName=north\n";
  // A key expected to be untouched by the write; the value "dflt" states that it is absent from
  // that section, both before and after.
  struct Read {
    const char* section;
    const char* key;
    std::string value;
  };
  // Two rows depend on CR followed by LF counting as one break. After "y=2" CR, the blank line
  // before [B] is written as CR, since an LF there would merge with the CR before it and no blank
  // line would remain. After "x=1" CR LF, the new "z = 3" ends with CR LF although the file's
  // first break is a CR: a bare CR would join the LF of the empty line below and swallow that
  // line.
  const struct {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* old_value;  // what a read of the key gives before the write
    const char* value;
    // The whole file, byte for byte, so a change outside the intended line fails too. Changed
    // lines keep their own spacing around "=", while added lines read "key = value".
    std::string after;
    std::vector<Read> others;  // read the same before and after the write
  } kCases[] = {
      {"section line without ]: another key",
       kBrokenSection,
       "RebuildActions",
       "Action",
       "Merge",
       "Compact",
       "[RebuildActions]\nAction=Compact\n[Site\nOperator=J. Doe\n[Other]\nx=1\n",
       {{"Site", "Operator", "dflt"}, {"RebuildActions", "Operator", "dflt"}, {"Other", "x", "1"}}},
      {"section line without ]: a key under it is in no section",
       kBrokenSection,
       "Site",
       "Operator",
       "dflt",
       "K. Smith",
       kBrokenSection + "\n[Site]\nOperator = K. Smith\n",
       {{"RebuildActions", "Action", "Merge"}, {"RebuildActions", "Operator", "dflt"}}},
      {"lone CR in the closing comments: another key",
       kLoneCr,
       "Site",
       "Name",
       "north",
       "south",
       "[RebuildActions]\nAction=Merge\n[Site]\nName=south\n; closing remark\rOperator=J. Doe\n",
       {{"Site", "Operator", "J. Doe"}, {"RebuildActions", "Operator", "dflt"}}},
      {"lone CR in the closing comments: the key after it",
       kLoneCr,
       "Site",
       "Operator",
       "J. Doe",
       "K. Smith",
       "[RebuildActions]\nAction=Merge\n[Site]\nName=north\n; closing remark\rOperator=K. Smith\n",
       {{"Site", "Name", "north"}, {"RebuildActions", "Operator", "dflt"}}},
      {"key name starting with a byte-order mark",
       "; site file\n" + kBom + "Operator=J. Doe\n[Site]\nName=north\n",
       "Site",
       "Name",
       "north",
       "south",
       "; site file\n" + kBom + "Operator=J. Doe\n[Site]\nName=south\n",
       {{"",
         "\xEF\xBB\xBF"
         "Operator",
         "J. Doe"},
        {"", "Operator", "dflt"}}},
      {"byte-order mark at the start stays",
       kBom + "[Site]\nName=north\n",
       "Site",
       "Shift",
       "dflt",
       "Night",
       kBom + "[Site]\nName=north\nShift = Night\n",
       {{"Site", "Name", "north"}}},
      {"value in two pairs of quotes: another key",
       kNestedQuotes,
       "Site",
       "Name",
       "north",
       "south",
       "[Site]\nShift=\"\"Night shift\"\"\nName=south\n",
       {{"Site", "Shift", "\"Night shift\""}}},
      {"value in quotes is written in another pair",
       kNestedQuotes,
       "Site",
       "Shift",
       "\"Night shift\"",
       "\"Day shift\"",
       "[Site]\nShift=\"\"Day shift\"\"\nName=north\n",
       {{"Site", "Name", "north"}}},
      {"spelling and blanks around = stay, blanks in the value are quoted",
       "[Site]\nname = north  \n",
       "SITE",
       "Name",
       "north",
       " south ",
       "[Site]\nname = \" south \"\n",
       {}},
      {"new key after the section's last key, before the next section's comments",
       "[A]\nx=1\n\n; about B\n[B]\ny=2\n",
       "a",
       "z",
       "dflt",
       "3",
       "[A]\nx=1\nz = 3\n\n; about B\n[B]\ny=2\n",
       {{"A", "x", "1"}, {"B", "y", "2"}}},
      {"new key after an unfinished last line",
       "[A]\nx=1",
       "A",
       "y",
       "dflt",
       "2",
       "[A]\nx=1\ny = 2\n",
       {{"A", "x", "1"}}},
      {"new section at the end, with the file's CR LF",
       "[A]\r\nx=1\r\n; end",
       "B",
       "y",
       "dflt",
       "2",
       "[A]\r\nx=1\r\n; end\r\n\r\n[B]\r\ny = 2\r\n",
       {{"A", "x", "1"}}},
      {"new section after a last line ended by a lone CR: the blank line stays a line",
       "[A]\nx=1\ry=2\r",
       "B",
       "z",
       "dflt",
       "3",
       "[A]\nx=1\ry=2\r\r[B]\nz = 3\n",
       {{"A", "y", "2"}}},
      {"new key ended by a lone CR before an empty LF line: that line stays",
       "[A]\rx=1\r\n\n; end\r",
       "A",
       "z",
       "dflt",
       "3",
       "[A]\rx=1\r\nz = 3\r\n\n; end\r",
       {{"A", "x", "1"}}},
      {"repeated key and section: the last line is read and written",
       "[A]\nKey=1\n[B]\nz=0\n[a]\nKEY=2\n",
       "A",
       "key",
       "2",
       "3",
       "[A]\nKey=1\n[B]\nz=0\n[a]\nKEY=3\n",
       {{"B", "z", "0"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(ini_, c.before);
    // Reading the other keys before the write proves the expectations hold for the original text,
    // so a mismatch afterwards is due to the write.
    for (const Read& other : c.others)
      EXPECT_EQ(Get(other.section, other.key), other.value) << other.key;
    EXPECT_EQ(Get(c.section, c.key), c.old_value);

    ASSERT_NE(ProfileWriteString(c.section, c.key, c.value, ini_), 0);
    EXPECT_EQ(ReadText(ini_), c.after);
    EXPECT_EQ(Get(c.section, c.key), c.value);
    for (const Read& other : c.others)
      EXPECT_EQ(Get(other.section, other.key), other.value) << other.key;

    // Must succeed although nothing is left to change. It catches a key that the first write added
    // but a later one cannot find, which would add it again, and quotes that grow with each write.
    ASSERT_NE(ProfileWriteString(c.section, c.key, c.value, ini_), 0);
    EXPECT_EQ(ReadText(ini_), c.after) << "a second write of the same value";
  }
}

TEST_F(ProfileTest, WriteRefusesWhatCannotBeReadBack) {
  WriteText(ini_, kHandWritten);
  // Written as they are, these would read back as something else: the line break would start a
  // separate Action key, "Act=ion" would become the key "Act", and "[Rebuild]Actions]" would name
  // the section "Rebuild".
  const struct {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
  } kCases[] = {
      {"line break in value", "RebuildDirectories", "SourceDir", "/a\nAction=Merge"},
      {"carriage return in value", "RebuildDirectories", "SourceDir", "/a\r"},
      {"equals sign in key", "RebuildActions", "Act=ion", "1"},
      {"bracket in section", "Rebuild]Actions", "Action", "1"},
      {"empty key", "RebuildActions", "", "1"},
      {"empty section", "", "Action", "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProfileWriteString(c.section, c.key, c.value, ini_), 0);
    // The file is written once before the loop, so this also shows that no earlier row left a
    // trace.
    EXPECT_EQ(ReadText(ini_), kHandWritten);
  }
}

TEST_F(ProfileTest, WriteFailsWhereTheFileCannotBeReplaced) {
  WriteText(folder_.File("plain"), "a regular file");
  ASSERT_TRUE(fs::create_directory(folder_.File("dir.ini")));
  // In turn: the folder does not exist, a regular file stands where the folder should be, and the
  // target is itself a folder.
  const char* kTargets[] = {"missing/rebuild.ini", "plain/rebuild.ini", "dir.ini"};
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ProfileWriteString("RebuildActions", "Action", "Rebuild", folder_.File(target)), 0);
  }
  // Passed directly rather than through folder_.File, so that the path itself is empty.
  EXPECT_EQ(ProfileWriteString("RebuildActions", "Action", "Rebuild", ""), 0);
}

// rebuild.ini lies in a folder the site group may change: a link under its
// name, to a file the operator can write, is neither read nor written
// through, and a FIFO under it blocks nothing.
TEST_F(ProfileTest, WriteNeitherReadsNorWritesThroughALinkOrAFifo) {
  const std::string elsewhere = folder_.File("elsewhere.ini");
  WriteText(elsewhere, "[Private]\nSecret=1\n");
  const struct {
    const char* name;
    // Creates the object under test at the given path. The ASSERT in the FIFO case leaves only the
    // lambda, not the test.
    std::function<void(const std::string&)> plant;
  } kCases[] = {
      {"link to a file", [&](const std::string& at) { fs::create_symlink(elsewhere, at); }},
      {"dangling link",
       [&](const std::string& at) { fs::create_symlink(folder_.File("none.ini"), at); }},
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0664), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself, not the file it points to, and does nothing on the first pass, when
    // no file exists yet. Without it the next link or FIFO could not be created under the same
    // name.
    fs::remove(ini_);
    c.plant(ini_);
    // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
    // here instead of failing it.
    EXPECT_EQ(Get("RebuildActions", "Action"), "dflt");
    EXPECT_EQ(ProfileWriteString("RebuildActions", "Action", "Rebuild", ini_), 0);
    EXPECT_EQ(ReadText(elsewhere), "[Private]\nSecret=1\n");
    // Matters for the dangling link: a write that followed it could create the missing target.
    EXPECT_FALSE(fs::exists(folder_.File("none.ini")));
  }
}

TEST_F(ProfileTest, WriteFailsInAReadOnlyFolder) {
  // The file has to exist before the folder turns read-only, because it could not be created
  // afterwards.
  WriteText(ini_, kHandWritten);
  if (!os::testing::MakeReadOnly(folder_.path())) GTEST_SKIP() << "this user can write anywhere";
  // Only the folder is locked, not the file, so a write straight into the existing file could
  // succeed; the result must be 0 because replacing it needs a writable folder.
  EXPECT_EQ(ProfileWriteString("RebuildActions", "Action", "Rebuild", ini_), 0);
  EXPECT_EQ(ReadText(ini_), kHandWritten);
}

TEST_F(ProfileTest, WriteFilterMakesChosenWritesFail) {
  SetProfileWriteFilterForTesting(
      [](const std::string&, const std::string& key) { return key != "LogIt"; });
  // A key the filter accepts is written as usual, which also creates the file that the read of
  // LogIt below looks into.
  EXPECT_NE(ProfileWriteString("RebuildActions", "Replace", "1", ini_), 0);
  EXPECT_EQ(ProfileWriteString("RebuildActions", "LogIt", "1", ini_), 0);
  EXPECT_EQ(Get("RebuildActions", "LogIt"), "dflt");
  SetProfileWriteFilterForTesting(nullptr);
  // The same write that failed above now succeeds, so the earlier failure came from the filter and
  // not from the file or the names.
  EXPECT_NE(ProfileWriteString("RebuildActions", "LogIt", "1", ini_), 0);
}

}  // namespace
}  // namespace zem::site
