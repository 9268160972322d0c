// One inconsistency that the check of a file found, as a value: what it is
// about, the node or record it names, and the line that tells it. Whoever
// finds a fault builds the value where the facts are known; the text and
// every other form of the finding are made from it, never read back out of
// the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zem::btree {

enum class FindingKind {
  kChecksum,       // a node whose stored checksum does not match (node)
  kNode,           // any other fault of a node in the tree (node)
  kLeafChain,      // a leaf's next-leaf link (node: the leaf)
  kFreeList,       // the free list or a node on it (node when one is named)
  kUnreachable,    // nodes neither in the tree nor free (node: the first)
  kHeader,         // a header field (node when it names the root)
  kRecord,         // a record that cannot be read (record)
  kIndex,          // index entries against the records (record when one is named)
  kCatalog,        // the table descriptions
  kCatalogMirror,  // the mirror copy of the table descriptions
  kOmitted,        // the list was cut (count: the findings left out)
  kOther,
};

struct Finding {
  FindingKind kind = FindingKind::kOther;
  std::optional<uint32_t> node;   // the node it is about, when one is
  std::optional<int32_t> record;  // the record it is about, when one is
  std::optional<uint64_t> count;  // kOmitted: the findings left out
  std::string text;               // the line that tells it, without a file name

  bool operator==(const Finding&) const = default;
};

// A finding that names no node or record.
inline Finding FindingOf(FindingKind kind, std::string text = {}) {
  Finding f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}
inline Finding NodeFinding(FindingKind kind, uint32_t node, std::string text = {}) {
  Finding f = FindingOf(kind, std::move(text));
  f.node = node;
  return f;
}
inline Finding RecordFinding(FindingKind kind, int32_t record, std::string text = {}) {
  Finding f = FindingOf(kind, std::move(text));
  f.record = record;
  return f;
}
// The last finding of a cut list: `count` findings were left out.
inline Finding OmittedFinding(uint64_t count, std::string text) {
  Finding f = FindingOf(FindingKind::kOmitted, std::move(text));
  f.count = count;
  return f;
}

// The lines of `findings`, in order (for callers that only report them).
inline std::vector<std::string> FindingTexts(const std::vector<Finding>& findings) {
  std::vector<std::string> texts;
  texts.reserve(findings.size());
  for (const Finding& f : findings) texts.push_back(f.text);
  return texts;
}

}  // namespace zem::btree
