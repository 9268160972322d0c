// Text forms of records for `zemdb dump`: one JSON object per line, or CSV.
// The same record always gives the same line: dates as YYYY-MM-DD, floats in
// the shortest form that reads back to the same double, texts escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/btree/value.h"

namespace zem::zemdb {

// Days since 1970-01-01 as YYYY-MM-DD (proleptic Gregorian; years before 1
// and after 9999 keep their sign and all digits).
std::string FormatDate(int64_t days);

// Shortest round-trip form of a double; "nan", "inf", "-inf" for the rest.
std::string FormatFloat(double value);

// A JSON string literal, quotes included. Control characters are escaped;
// bytes that are not part of valid UTF-8 become \u00XX with their value.
std::string JsonString(std::string_view text);

// A CSV field: quoted (quotes doubled) when it holds a comma, quote, CR or
// LF, or starts or ends with a space.
std::string CsvField(std::string_view text);

// {"table":"t","record":n,"values":{"col":value,...}}
std::string FormatJsonLine(const btree::Table& table, int32_t number,
                           const std::vector<btree::Value>& values);

// table,record,value,... (and its header line: table,record,col,...)
std::string FormatCsvLine(const btree::Table& table, int32_t number,
                          const std::vector<btree::Value>& values);
std::string FormatCsvHeader(const btree::Table& table);

}  // namespace zem::zemdb
