/*
 * Prints the records of a lost-and-found file while it is being read: the callback given to the
 * reader writes each record it receives straight to `out`. Nothing is held back, so a read that
 * fails midway leaves the records already printed standing. The error then goes to `err`, and the
 * closing count appears only on success.
 */
#include "tools/zemdb/lost_list.h"

#include <cstdio>

#include "job/lost_and_found.h"
#include "tools/zemdb/exit_codes.h"

namespace zem::zemdb {
namespace {

constexpr std::size_t kHexPerLine = 32;

// The runs of printable ASCII of at least four bytes: names, addresses and
// notes that survived stand out.
std::string PrintableRuns(const std::string& bytes) {
  std::string out, run;
  auto flush = [&] {
    // Shorter runs are dropped: "ab", a zero byte, "Smith", a zero byte, "Rd 5" gives "Smith | Rd
    // 5".
    if (run.size() >= 4) out += (out.empty() ? "" : " | ") + run;
    run.clear();
  };
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      run.push_back(char(c));
    } else {
      flush();
    }
  }
  // A run that reaches the last byte has no unprintable byte after it to flush it.
  flush();
  return out;
}

void PrintHex(const std::string& bytes, std::ostream& out) {
  for (std::size_t i = 0; i < bytes.size(); i += kHexPerLine) {
    out << "      ";
    for (std::size_t j = i; j < bytes.size() && j < i + kHexPerLine; ++j) {
      char two[3];
      // Without the cast a negative char would be sign-extended and print as ffffff.. instead of
      // two digits.
      std::snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(bytes[j]));
      out << two;
    }
    out << "\n";
  }
}

}  // namespace

int ListLost(const std::string& path, bool hex, std::ostream& out, std::ostream& err) {
  long records = 0;
  std::string error;
  bool ok = job::ReadLostAndFound(
      path,
      [&](const job::RescuedRecord& r) {
        ++records;
        std::size_t bytes = 0;
        std::string all;
        for (const auto& c : r.chunks) {
          bytes += c.bytes.size();
          // Joined in the order given, so that a text split between two chunks is still found as
          // one run.
          all += c.bytes;
        }
        out << "record " << r.record << ": table "
            << (r.table.empty() ? "unknown" : "'" + r.table + "'") << " (id " << r.table_id << "), "
            << r.reason << ", " << r.chunks.size() << " chunks, " << bytes << " bytes\n";
        out << "  chunks:";
        for (const auto& c : r.chunks) out << " " << c.number << (c.last ? " (last)" : "");
        out << "\n";
        const std::string text = PrintableRuns(all);
        if (!text.empty()) out << "  text: " << text << "\n";
        if (hex) {
          for (const auto& c : r.chunks) {
            out << "    chunk " << c.number << ":\n";
            PrintHex(c.bytes, out);
          }
        }
      },
      &error);
  if (!ok) {
    err << "zemdb lost: " << error << "\n";
    return kExitFailure;
  }
  out << records << " records\n";
  return kExitOk;
}

}  // namespace zem::zemdb
