/*
 * Turns a record's values into one line of JSON or CSV. Both line builders pass each value through
 * PlainValue, which picks the date, integer, float or text form, and then apply the quoting of
 * their own format. The column type matters because dates and plain integers are both held as
 * int64_t.
 */
#include "tools/zemdb/record_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <variant>

namespace zem::zemdb {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so leaving them out here spares the
  // two-byte case a check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 94 goes from 0x2 to 0x80 to 0x2014.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A value in its plain text form, unquoted.
std::string PlainValue(btree::KeyType type, const btree::Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) {
    return type == btree::kKeyDate ? FormatDate(*i) : std::to_string(*i);
  }
  if (const auto* d = std::get_if<double>(&value)) return FormatFloat(*d);
  return std::get<std::string>(value);
}

}  // namespace

std::string FormatDate(int64_t days) {
  // Civil date from a day count (the era-based algorithm: 400-year eras of
  // 146097 days starting on 0000-03-01).
  int64_t z = days + 719468;
  // Division truncates towards zero, so negative z is shifted first to round down: z = -1 must
  // give era -1, not 0.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 11016 has era 4 and doe 146096, the era's
  // last day: (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March (0) to February (11), any five in a row from March or August having
  // 153 days. In the same example doy is 365, so mp is 11, the day 29 and the month 2.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next civil year:
  // 399 + 1600 + 1 = 2000.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[80];
  std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return text;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  // to_chars ignores the locale and writes no terminating zero, hence the string built up to end.
  auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, end);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = Utf8Length(text, i);
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Here n is 1 for ASCII or 0 for a bad byte. Stepping by one lets decoding resume right after
    // a bad byte, so valid text behind it is kept.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // A byte of 0x80 or more gets here only when it is not part of valid UTF-8; a genuine
        // U+00FF was copied whole above.
        if (c < 0x20 || c >= 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string CsvField(std::string_view text) {
  // The empty test guards front and back, which need at least one character; an empty field stays
  // unquoted.
  bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string FormatJsonLine(const btree::Table& table, int32_t number,
                           const std::vector<btree::Value>& values) {
  std::string line = "{\"table\":" + JsonString(table.name) +
                     ",\"record\":" + std::to_string(number) + ",\"values\":{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line.push_back(',');
    // Values beyond the known columns are still written, named by their position and never taken
    // for dates.
    btree::KeyType type = i < table.columns.size() ? table.columns[i].type : btree::kKeyText;
    std::string name = i < table.columns.size() ? table.columns[i].name : std::to_string(i);
    line += JsonString(name) + ":";
    const btree::Value& v = values[i];
    const double* d = std::get_if<double>(&v);
    // JSON has no literal for nan or infinity, so these are quoted like dates and texts.
    bool bare = (std::holds_alternative<int64_t>(v) && type != btree::kKeyDate) ||
                (d != nullptr && std::isfinite(*d));
    line += bare ? PlainValue(type, v) : JsonString(PlainValue(type, v));
  }
  line += "}}";
  return line;
}

std::string FormatCsvLine(const btree::Table& table, int32_t number,
                          const std::vector<btree::Value>& values) {
  std::string line = CsvField(table.name);
  line += ',';
  line += std::to_string(number);
  for (std::size_t i = 0; i < values.size(); ++i) {
    btree::KeyType type = i < table.columns.size() ? table.columns[i].type : btree::kKeyText;
    line += ',';
    line += CsvField(PlainValue(type, values[i]));
  }
  return line;
}

std::string FormatCsvHeader(const btree::Table& table) {
  std::string line = "table,record";
  for (const btree::Column& c : table.columns) {
    line += ',';
    line += CsvField(c.name);
  }
  return line;
}

}  // namespace zem::zemdb
