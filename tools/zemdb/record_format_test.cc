/*
 * Compares the dump's text forms with exact expected strings. Dates, floats and string escapes are
 * tried alone on edge cases, then the last test joins them in whole lines for one record.
 */
#include "tools/zemdb/record_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace zem::zemdb {
namespace {

TEST(RecordFormatTest, DatesAreCivilDates) {
  // The cases sit where the calendar arithmetic turns: both sides of the epoch, the leap day that
  // ends a 400-year era and the day after it, and the first day of era 0, where the shifted count
  // is 0.
  static const struct {
    int64_t days;
    const char* text;
  } kCases[] = {
      {0, "1970-01-01"},       {-1, "1969-12-31"},      {11016, "2000-02-29"},
      {11017, "2000-03-01"},   {-25508, "1900-03-01"},  {19723, "2024-01-01"},
      {-719468, "0000-03-01"}, {2932896, "9999-12-31"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatDate(c.days), c.text) << c.days;
}

TEST(RecordFormatTest, FloatsReadBackExactly) {
  // The values include 5e-324, the smallest subnormal double, and 1.0 / 3.0, which has no finite
  // binary form; equality is exact, without tolerance.
  for (double v : {0.1, 1234.56, -0.5, 1e300, 5e-324, 1.0 / 3.0, 100.0, -12345678.901}) {
    std::string text = FormatFloat(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  EXPECT_EQ(FormatFloat(1234.56), "1234.56");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(RecordFormatTest, JsonStringsEscapeWhatJsonRequires) {
  // The last case yields two escapes: C0 is refused as a lead byte, and AF is then a continuation
  // byte with no lead. The explicit length in the control character case fixes its size at three
  // bytes.
  static const struct {
    std::string in;
    const char* out;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"Z\xc3\xbcrich \xe2\x80\x94", "\"Z\xc3\xbcrich \xe2\x80\x94\""},  // valid UTF-8 kept
      {"bad\xff", "\"bad\\u00ff\""},                                     // invalid byte
      {"cut\xc3", "\"cut\\u00c3\""},                                     // truncated sequence
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                                // overlong form
  };
  for (const auto& c : kCases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(RecordFormatTest, CsvFieldsAreQuotedOnlyWhenNeeded) {
  EXPECT_EQ(CsvField("plain text"), "plain text");
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(CsvField(" padded"), "\" padded\"");
  // Empty text gives an empty field, not a pair of quotes.
  EXPECT_EQ(CsvField(""), "");
}

TEST(RecordFormatTest, LinesHoldTableRecordAndEveryColumn) {
  btree::Table table;
  table.name = "orders";
  table.columns = {{"no", btree::kKeyInt64},
                   {"day", btree::kKeyDate},
                   {"amount", btree::kKeyFloat64},
                   {"note", btree::kKeyText}};
  // The first two values are both int64_t, so only the column type makes 0 a date while -7 stays a
  // number. The note holds a comma and quotes, which JSON escapes with backslashes and CSV doubles
  // inside a quoted field.
  std::vector<btree::Value> values = {int64_t{-7}, int64_t{0}, 2.5, std::string("a, \"b\"")};
  EXPECT_EQ(FormatJsonLine(table, 12, values),
            "{\"table\":\"orders\",\"record\":12,\"values\":{\"no\":-7,\"day\":\"1970-01-01\","
            "\"amount\":2.5,\"note\":\"a, \\\"b\\\"\"}}");
  EXPECT_EQ(FormatCsvLine(table, 12, values), "orders,12,-7,1970-01-01,2.5,\"a, \"\"b\"\"\"");
  EXPECT_EQ(FormatCsvHeader(table), "table,record,no,day,amount,note");
}

}  // namespace
}  // namespace zem::zemdb
