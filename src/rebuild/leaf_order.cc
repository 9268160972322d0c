#include "rebuild/leaf_order.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/key_store.h"
#include "platform/btree/node.h"
#include "platform/btree/node_scan.h"
#include "rebuild/leaf_reinsert.h"

namespace zem::rebuild {
namespace {

using namespace btree;

constexpr int32_t kAskEvery = 256;  // nodes between two questions to keep_going
constexpr int kParts = 2;           // stretches of the file read side by side
static_assert(kParts == 2, "the plan sorts two parts and merges them");

// The first ordering key of every leaf with entries, copied into a KeyStore.
// What it holds is bounded: past `memory` bytes it takes no more (full()).
class LeafStarts {
 public:
  // The keys' budget leaves room for the last key, taken before full() tells.
  explicit LeafStarts(std::size_t memory) : memory_(memory), keys_(memory + KeyStore::kLargest) {}

  void Add(int32_t node_number, const uint8_t* first_entry) {
    const EntryKey first = KeyOfEntry(first_entry);
    starts_.push_back(Start{PrefixOf(first), node_number, keys_.Add(first)});
  }
  bool full() const { return starts_.size() * sizeof(Start) + keys_.size() > memory_; }

  // Sorts the leaves by first key: false when two leaves start with the
  // same key (they overlap).
  bool Sort() {
    std::sort(starts_.begin(), starts_.end(),
              [this](const Start& a, const Start& b) { return Less(*this, a, *this, b); });
    for (std::size_t i = 1; i < starts_.size(); ++i) {
      if (!Less(*this, starts_[i - 1], *this, starts_[i])) return false;
    }
    return true;
  }

  // The leaves of two sorted sets by first key; false when two start with
  // the same key.
  static bool Merge(const LeafStarts& a, const LeafStarts& b, std::vector<int32_t>* order) {
    order->reserve(a.starts_.size() + b.starts_.size());
    std::size_t i = 0, j = 0;
    while (i < a.starts_.size() || j < b.starts_.size()) {
      if (j == b.starts_.size() ||
          (i < a.starts_.size() && Less(a, a.starts_[i], b, b.starts_[j]))) {
        order->push_back(a.starts_[i++].node);
      } else if (i == a.starts_.size() || Less(b, b.starts_[j], a, a.starts_[i])) {
        order->push_back(b.starts_[j++].node);
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  struct Start {
    uint64_t prefix;  // PrefixOf the key
    int32_t node;
    uint32_t key;  // its place in keys_
  };

  static bool Less(const LeafStarts& sa, const Start& a, const LeafStarts& sb, const Start& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return CompareKeys(sa.keys_.At(a.key), sb.keys_.At(b.key)) < 0;
  }

  // The key number and the first seven key bytes (zeros past the key's
  // end) as a number: keys whose prefixes differ order as the prefixes do.
  static uint64_t PrefixOf(const EntryKey& key) {
    uint64_t prefix = uint64_t(key.key_number) << 56;
    for (int i = 0; i < 7 && i < key.key_length; ++i) {
      prefix |= uint64_t(key.key[i]) << (48 - 8 * i);
    }
    return prefix;
  }

  std::size_t memory_;
  std::vector<Start> starts_;
  KeyStore keys_;
};

// What one part of the file's nodes holds. Once its starts are full, its
// leaves are counted only (every_start false).
struct PartPlan {
  explicit PartPlan(std::size_t memory) : starts(memory) {}
  LeafStarts starts;
  bool every_start = true;
  int64_t leaves_with_entries = 0;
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
    return true;
  }
  ++part.leaves_with_entries;
  if (part.every_start && part.starts.full()) {
    part.every_start = false;
    part.starts = LeafStarts(0);  // not needed any longer
  }
  if (part.every_start) part.starts.Add(n, span.first);
  return true;
}

}  // namespace

LeavesAlongTree::LeavesAlongTree(DbControlBlock* source) : source_(source) {
  NodeRecord root;
  if (noderead(source_, &root, int32_t(source_->rootNode)) != 0) return;
  const int level = NodeRecordLevel(root);
  if (level == 0) {
    lone_leaf_ = int32_t(source_->rootNode);
  } else if (level <= kMaxTreeHeight) {
    met_.assign(std::size_t(NodeCountOf(source_)), false);
    path_.reserve(std::size_t(kMaxTreeHeight));
    Enter(root, level);
  }
}

bool LeavesAlongTree::Enter(const NodeRecord& node, int level) {
  path_.emplace_back();
  Frame& frame = path_.back();
  frame.node = node;
  frame.level = level;
  if (frame.layout.Parse(frame.node.bytes)) return true;
  path_.clear();
  return false;
}

std::vector<int32_t> LeavesAlongTree::Next(std::size_t most) {
  std::vector<int32_t> leaves;
  if (lone_leaf_ >= 0 && most > 0) {
    leaves.push_back(lone_leaf_);
    lone_leaf_ = -1;
  }
  while (!path_.empty() && leaves.size() < most) {
    Frame& frame = path_.back();
    if (frame.next_child >= frame.layout.count()) {
      path_.pop_back();
      continue;
    }
    const int i = frame.next_child++;
    const uint32_t child = i < 0 ? NodeRecordDownLink(frame.node)
                                 : EntryChild(frame.layout.entry(frame.node.bytes, i));
    if (child >= met_.size() || met_[child]) {
      path_.clear();
      break;
    }
    met_[child] = true;
    if (frame.level == 1) {
      leaves.push_back(int32_t(child));
      continue;
    }
    const int level = frame.level - 1;
    NodeRecord node;
    if (noderead(source_, &node, int32_t(child)) != 0 || NodeRecordLevel(node) != level ||
        !Enter(node, level)) {
      path_.clear();
      break;
    }
  }
  return leaves;
}

std::optional<LeafPlan> PlanLeafOrder(DbControlBlock* source,
                                      const std::function<bool()>& keep_going, std::size_t memory) {
  if (!IsNativeOrder(source->byteOrder)) return {};
  std::vector<PartPlan> parts(kParts, PartPlan(memory));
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
  if (rc != kOk || !parts[0].plannable || !parts[1].plannable) return {};
  LeafPlan plan;
  for (const PartPlan& part : parts) plan.other_nodes += part.other_nodes;
  // A leaf without entries adds nothing: where it is taken does not matter.
  if (!parts[0].every_start || !parts[1].every_start) {
    plan.along_tree = true;
    for (PartPlan& part : parts) {
      plan.tree_leaves += part.leaves_with_entries;
      plan.leaves.insert(plan.leaves.end(), part.empty_leaves.begin(), part.empty_leaves.end());
    }
    return plan;
  }
  // Each part's leaves are sorted on a thread of their own, then merged.
  bool sorted[kParts] = {false, false};
  {
    std::jthread second;
    try {
      second = std::jthread([&] { sorted[1] = parts[1].starts.Sort(); });
    } catch (const std::system_error&) {
      sorted[1] = parts[1].starts.Sort();
    }
    sorted[0] = parts[0].starts.Sort();
  }
  if (!sorted[0] || !sorted[1] ||
      !LeafStarts::Merge(parts[0].starts, parts[1].starts, &plan.leaves)) {
    return {};
  }
  for (const PartPlan& part : parts) {
    plan.leaves.insert(plan.leaves.end(), part.empty_leaves.begin(), part.empty_leaves.end());
  }
  return plan;
}

}  // namespace zem::rebuild
