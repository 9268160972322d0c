// The worked example of docs/file-format.md, checked against the engine: the
// example's file is built with the record-level API and its bytes are
// compared with the hex blocks of the page, so the page cannot drift from
// the code.
//
// The page marks each block with an HTML comment `<!-- example-bytes: NAME -->`
// followed by a fenced code block. In a block, the hex bytes of a line end at
// two spaces (the rest is a comment). "header" and "node 0" list
// `offset: bytes` lines; "node 0 entries" lists the entries from offset 18,
// an entry starting on an unindented line, indented lines continuing it.
// Bytes no block lists are zero.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/os/os_test_support.h"

#ifndef ZEM_DOCS_DIR
#error "ZEM_DOCS_DIR must name the docs folder"
#endif

namespace zem::btree {
namespace {

using Bytes = std::vector<uint8_t>;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(const uint8_t* p, std::size_t n) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", p[i]);
    out += b;
  }
  return out;
}
std::string Hex(const Bytes& v) { return Hex(v.data(), v.size()); }

// The lines of the fenced block that follows the marker of `name`; empty
// when the page has no such block.
std::vector<std::string> MarkedBlock(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  const std::string marker = "<!-- example-bytes: " + name + " -->";
  std::size_t at = page.find(marker);
  if (at == std::string::npos) return lines;
  std::istringstream in(page.substr(at + marker.size()));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inside) return lines;
      inside = true;
    } else if (inside) {
      lines.push_back(line);
    } else if (!line.empty()) {
      break;  // the marker must be followed by its block
    }
  }
  return {};  // no closing fence
}

// Parses the hex part of `text` (up to two spaces or the end) into *out;
// false when it is not two-digit hex bytes separated by single spaces.
bool ParseHex(std::string_view text, Bytes* out) {
  std::size_t end = text.find("  ");
  if (end != std::string_view::npos) text = text.substr(0, end);
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        (i + 2 < text.size() && text[i + 2] != ' ')) {
      return false;
    }
    out->push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return !out->empty();
}

// Applies `offset: bytes` lines to `image`; a failure names the line.
::testing::AssertionResult ApplyOffsetLines(const std::vector<std::string>& lines, Bytes* image) {
  std::vector<bool> listed(image->size(), false);
  for (const std::string& line : lines) {
    std::size_t first = line.find_first_not_of(' ');
    std::size_t colon = line.find(':');
    if (first == std::string::npos || colon == std::string::npos || colon <= first ||
        colon + 2 > line.size() || line[colon + 1] != ' ') {
      return ::testing::AssertionFailure() << "not an `offset: bytes` line: " << line;
    }
    std::string number = line.substr(first, colon - first);
    if (number.find_first_not_of("0123456789") != std::string::npos) {
      return ::testing::AssertionFailure() << "bad offset: " << line;
    }
    std::size_t offset = std::stoul(number);
    Bytes bytes;
    if (!ParseHex(std::string_view(line).substr(colon + 2), &bytes)) {
      return ::testing::AssertionFailure() << "bad hex: " << line;
    }
    if (offset + bytes.size() > image->size()) {
      return ::testing::AssertionFailure() << "past the end: " << line;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (listed[offset + i]) return ::testing::AssertionFailure() << "overlaps: " << line;
      listed[offset + i] = true;
      (*image)[offset + i] = bytes[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Entries of the entries block; a failure names the line.
::testing::AssertionResult ParseEntries(const std::vector<std::string>& lines,
                                        std::vector<Bytes>* entries) {
  for (const std::string& line : lines) {
    const bool continues = !line.empty() && line[0] == ' ';
    std::size_t first = line.find_first_not_of(' ');
    Bytes bytes;
    if (first == std::string::npos || !ParseHex(std::string_view(line).substr(first), &bytes)) {
      return ::testing::AssertionFailure() << "bad hex: " << line;
    }
    if (continues) {
      if (entries->empty())
        return ::testing::AssertionFailure() << "no entry to continue: " << line;
      entries->back().insert(entries->back().end(), bytes.begin(), bytes.end());
    } else {
      entries->push_back(bytes);
    }
  }
  return ::testing::AssertionSuccess();
}

// Up to ten differing byte ranges of two images of one size, by offset.
std::string Differences(const Bytes& page, const uint8_t* file, std::size_t base = 0) {
  std::string out;
  int ranges = 0;
  for (std::size_t i = 0; i < page.size() && ranges < 10;) {
    if (page[i] == file[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < page.size() && page[end] != file[end] && end - i < 16) ++end;
    out += "\n  offset " + std::to_string(base + i) + ": page " + Hex(page.data() + i, end - i) +
           ", file " + Hex(file + i, end - i);
    ++ranges;
    i = end;
  }
  return out;
}

class FileFormatDocTest : public os::testing::FolderTest {};

TEST_F(FileFormatDocTest, WorkedExampleIsTheFileTheEngineWrites) {
  const std::string page = ReadWhole(std::string(ZEM_DOCS_DIR) + "/file-format.md");
  ASSERT_FALSE(page.empty()) << "cannot read " << ZEM_DOCS_DIR << "/file-format.md";
  const std::vector<std::string> header_lines = MarkedBlock(page, "header");
  const std::vector<std::string> node_lines = MarkedBlock(page, "node 0");
  const std::vector<std::string> entry_lines = MarkedBlock(page, "node 0 entries");
  ASSERT_FALSE(header_lines.empty()) << "no `example-bytes: header` block";
  ASSERT_FALSE(node_lines.empty()) << "no `example-bytes: node 0` block";
  ASSERT_FALSE(entry_lines.empty()) << "no `example-bytes: node 0 entries` block";

  // The page's image of the file.
  Bytes region(kHeaderRegionSize, 0), node(kNodeSize, 0);
  ASSERT_TRUE(ApplyOffsetLines(header_lines, &region));
  ASSERT_TRUE(ApplyOffsetLines(node_lines, &node));
  std::vector<Bytes> entries;
  ASSERT_TRUE(ParseEntries(entry_lines, &entries));
  std::size_t at = kNodeKeyArea;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The page's own arithmetic: the length byte counts the bytes after it.
    EXPECT_EQ(std::size_t(entries[i][0]) + 1, entries[i].size())
        << "page entry " << i << " (" << Hex(entries[i]) << ")";
    ASSERT_LE(at + entries[i].size(), kNodeSize) << "the page's entries overflow the node";
    std::copy(entries[i].begin(), entries[i].end(), node.begin() + std::ptrdiff_t(at));
    at += entries[i].size();
  }

  // The file as the page describes it.
  const std::string path = Path("clients.dat");
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Create(path, CreateOptions{}, &db), kOk);
  Table clients;
  clients.name = "clients";
  clients.columns = {{"id", kKeyInt32}, {"name", kKeyText}};
  clients.indexes = {{1, {0}, true}};
  ASSERT_EQ(db->CreateTable(&clients), kOk);
  ASSERT_EQ(clients.id, 1u);
  int32_t number = 0;
  ASSERT_EQ(db->Insert(clients.id, {int64_t(7), std::string("Ann")}, &number), kOk);
  ASSERT_EQ(number, 1);
  ASSERT_EQ(db->Close(), kOk);

  const std::string stored = ReadWhole(path);
  ASSERT_EQ(stored.size(), kHeaderRegionSize + kNodeSize) << "the example is one node";
  const uint8_t* file = reinterpret_cast<const uint8_t*>(stored.data());
  const uint8_t* file_node = file + kHeaderRegionSize;

  // Entry by entry, walked by the file's length bytes from offset 18.
  std::size_t pos = kNodeKeyArea;
  std::size_t i = 0;
  for (; pos < kNodeSize && file_node[pos] != 0; ++i) {
    const std::size_t size = std::size_t(file_node[pos]) + 1;
    ASSERT_LE(pos + size, kNodeSize);
    const std::string in_file = Hex(file_node + pos, size);
    EXPECT_EQ(i < entries.size() ? Hex(entries[i]) : "(none)", in_file) << "entry " << i;
    pos += size;
  }
  EXPECT_EQ(i, entries.size()) << "entries in the file";

  // Every byte, listed or zero.
  EXPECT_TRUE(std::equal(region.begin(), region.end(), file))
      << "header region differs:" << Differences(region, file);
  EXPECT_TRUE(std::equal(node.begin(), node.end(), file_node))
      << "node 0 differs:" << Differences(node, file_node);
}

}  // namespace
}  // namespace zem::btree
