#include "rebuild/leaf_order.h"

#include <algorithm>
#include <cstring>

#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/btree/node_scan.h"
#include "rebuild/leaf_reinsert.h"

namespace zem::rebuild {
namespace {

using namespace btree;

constexpr int32_t kAskEvery = 256;  // nodes between two questions to keep_going
constexpr int kParts = 2;           // stretches of the file read side by side

// The first and last ordering keys of every leaf with entries, their key
// bytes copied into one arena. Each key is kept as: key number, key length,
// the key's bytes, the record number (4 bytes, native) and the chunk.
class LeafSpans {
 public:
  void Add(int32_t node_number, const LeafSpan& span) {
    const EntryKey first = KeyOfEntry(span.first);
    spans_.push_back(Span{PrefixOf(first), node_number, Keep(first), Keep(KeyOfEntry(span.last))});
  }

  // Takes the spans of `other`, which must not hold the same leaves.
  void Take(LeafSpans&& other) {
    const auto shift = uint32_t(arena_.size());
    arena_.insert(arena_.end(), other.arena_.begin(), other.arena_.end());
    for (Span span : other.spans_) {
      span.first += shift;
      span.last += shift;
      spans_.push_back(span);
    }
    other = LeafSpans();
  }

  // The leaves by first key, when no two key ranges overlap.
  std::optional<std::vector<int32_t>> Order() {
    std::sort(spans_.begin(), spans_.end(), [this](const Span& a, const Span& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return CompareKeys(Key(a.first), Key(b.first)) < 0;
    });
    std::vector<int32_t> order;
    order.reserve(spans_.size());
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      if (i > 0 && CompareKeys(Key(spans_[i - 1].last), Key(spans_[i].first)) >= 0) return {};
      order.push_back(spans_[i].node);
    }
    return order;
  }

 private:
  struct Span {
    uint64_t prefix;  // PrefixOf the first key
    int32_t node;
    uint32_t first;  // where the keys start in the arena
    uint32_t last;
  };

  // The key number and the first seven key bytes (zeros past the key's
  // end) as a number: keys whose prefixes differ order as the prefixes do.
  static uint64_t PrefixOf(const EntryKey& key) {
    uint64_t prefix = uint64_t(key.key_number) << 56;
    for (int i = 0; i < 7 && i < key.key_length; ++i) {
      prefix |= uint64_t(key.key[i]) << (48 - 8 * i);
    }
    return prefix;
  }

  uint32_t Keep(const EntryKey& key) {
    const auto at = uint32_t(arena_.size());
    arena_.push_back(key.key_number);
    arena_.push_back(key.key_length);
    arena_.insert(arena_.end(), key.key, key.key + key.key_length);
    uint8_t record[4];
    std::memcpy(record, &key.record, sizeof record);
    arena_.insert(arena_.end(), record, record + sizeof record);
    arena_.push_back(key.chunk);
    return at;
  }

  EntryKey Key(uint32_t at) const {
    const uint8_t* k = arena_.data() + at;
    EntryKey key{k[0], k + 2, k[1], 0, 0};
    std::memcpy(&key.record, k + 2 + key.key_length, sizeof key.record);
    key.chunk = k[2 + key.key_length + 4];
    return key;
  }

  std::vector<Span> spans_;
  std::vector<uint8_t> arena_;
};

// What one part of the file's nodes holds.
struct PartPlan {
  LeafSpans spans;
  std::vector<int32_t> empty_leaves;
  int32_t other_nodes = 0;
  bool plannable = true;
};

// Takes node `n` into `part`: false when the file cannot be planned.
bool PlanNode(int32_t n, const uint8_t* image, bool checksum_ok, PartPlan& part) {
  if (!checksum_ok) return false;
  if (Load16(image + kNodeLevel) != 0) {
    ++part.other_nodes;
    return true;
  }
  LeafSpan span;
  if (!TakesWholeInOrder(image, &span)) return false;
  if (span.first == nullptr) {
    part.empty_leaves.push_back(n);
  } else {
    part.spans.Add(n, span);
  }
  return true;
}

// Walks the internal nodes under `parent` (read, at `level` above the
// leaves) in key order, adding the leaves they lead to; false where the
// walk must stop.
bool AddLeavesUnder(DbControlBlock* source, const NodeRecord& parent, int level,
                    std::vector<bool>& met, std::vector<int32_t>* leaves) {
  NodeLayout layout;
  if (!layout.Parse(parent.bytes)) return false;
  for (int i = -1; i < layout.count(); ++i) {
    const uint32_t child =
        i < 0 ? NodeRecordDownLink(parent) : EntryChild(layout.entry(parent.bytes, i));
    if (child >= met.size() || met[child]) return false;
    met[child] = true;
    if (level == 1) {
      leaves->push_back(int32_t(child));
      continue;
    }
    NodeRecord node;
    if (noderead(source, &node, int32_t(child)) != 0 || NodeRecordLevel(node) != level - 1 ||
        !AddLeavesUnder(source, node, level - 1, met, leaves)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<int32_t> LeavesAlongTree(DbControlBlock* source) {
  std::vector<int32_t> leaves;
  NodeRecord root;
  if (noderead(source, &root, int32_t(source->rootNode)) != 0) return leaves;
  const int level = NodeRecordLevel(root);
  if (level == 0) {
    leaves.push_back(int32_t(source->rootNode));
  } else if (level <= kMaxTreeHeight) {
    std::vector<bool> met(std::size_t(NodeCountOf(source)), false);
    AddLeavesUnder(source, root, level, met, &leaves);
  }
  return leaves;
}

std::optional<LeafPlan> PlanLeafOrder(DbControlBlock* source,
                                      const std::function<bool()>& keep_going) {
  if (!IsNativeOrder(source->byteOrder)) return {};
  std::vector<PartPlan> parts(kParts);
  int32_t seen = 0;  // by part 0, which alone asks keep_going
  const int rc = ScanStoredNodes(source, kParts,
                                 [&](int index, int32_t n, const uint8_t* image, bool checksum_ok) {
                                   PartPlan& part = parts[std::size_t(index)];
                                   if (index == 0 && ++seen % kAskEvery == 0 && !keep_going())
                                     part.plannable = false;
                                   if (part.plannable && !PlanNode(n, image, checksum_ok, part))
                                     part.plannable = false;
                                   return part.plannable;
                                 });
  if (rc != kOk) return {};
  LeafPlan plan;
  LeafSpans spans;
  std::vector<int32_t> empty_leaves;
  for (PartPlan& part : parts) {
    if (!part.plannable) return {};
    spans.Take(std::move(part.spans));
    empty_leaves.insert(empty_leaves.end(), part.empty_leaves.begin(), part.empty_leaves.end());
    plan.other_nodes += part.other_nodes;
  }
  std::optional<std::vector<int32_t>> order = spans.Order();
  if (!order) return {};
  plan.leaves = std::move(*order);
  // A leaf without entries adds nothing: where it is taken does not matter.
  plan.leaves.insert(plan.leaves.end(), empty_leaves.begin(), empty_leaves.end());
  return plan;
}

}  // namespace zem::rebuild
