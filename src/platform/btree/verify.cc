// Database::Verify: a full check of the file that reports every
// inconsistency it finds instead of stopping at the first.
//
// The internal nodes are walked from the root through the node cache (they
// are few); the leaves they lead to are checked in one pass over the node
// file in file order, read in large blocks, together with every other node
// (checksums, the free list's links, lost nodes). Per node one byte of facts
// is kept. A leaf's key range is kept as copies of the separators that bound
// it (past a budget, as references to them in the internal nodes), for the
// leaves of one window of nodes at a time: a file larger
// than a window is read a window at a time, and the internal nodes are
// walked again for each (they are a few per cent of the file), and once more
// for the leaf chain in key order. The stored next links are kept per node
// only when one window holds the file; a larger file's links are summed as
// keyed hashes of (leaf, next) in file order and of (leaf, the leaf the tree
// puts after it) in key order, and only when the sums differ is each link
// read again to tell which are wrong. The leaves' records and index entries
// go to RecordIndexCheck, on other threads (LeafCheckPool) while the pass
// reads on.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/btree/catalog_mirror.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/key_store.h"
#include "platform/btree/leaf_check_pool.h"
#include "platform/btree/verify_findings.h"
#include "platform/btree/verify_records.h"

namespace zem::btree {
namespace {

// A copy of an entry's ordering key (for bounds between nodes).
struct OwnedKey {
  uint8_t key_number = 0;
  uint8_t key_length = 0;
  uint8_t chunk = 0;
  int32_t record = 0;
  uint8_t key[256];
  EntryKey view() const { return EntryKey{key_number, key, key_length, record, chunk}; }
  static OwnedKey Of(const EntryKey& k) {
    OwnedKey o;
    o.key_number = k.key_number;
    o.key_length = k.key_length;
    o.chunk = k.chunk;
    o.record = k.record;
    std::memcpy(o.key, k.key, k.key_length);
    return o;
  }
};

// Where a key range bound comes from: separator `entry` of internal node
// `node`; node kNoNode for no bound.
struct BoundRef {
  uint32_t node = kNoNode;
  uint8_t entry = 0;
  bool operator==(const BoundRef&) const = default;
};

// A bound as the walk of the internal nodes carries it: the key points into
// the copy of the node that holds it, kept by the walk while it descends.
struct Bound {
  const EntryKey* key = nullptr;
  BoundRef ref;
};

// A leaf the tree leads to, in key order: 16 bytes. Its bounds are copies
// in the separator store at `low` and `high` when keys_kept, else separators
// `low_entry` and `high_entry` of internal nodes `low` and `high`; kNoNode:
// no bound.
struct LeafSlot {
  uint32_t node = kNoNode;
  uint32_t low = kNoNode, high = kNoNode;
  uint8_t low_entry = 0, high_entry = 0;
  bool below_root = false;
  bool keys_kept = false;
};

// Per-node facts from the pass over the file.
enum NodeBits : uint8_t {
  kRead = 1,  // the node's bytes were read
  kChecksumOk = 2,
  kFreeLevel = 4,  // level kLevelFree
  kInTree = 8,
  kOnFreeList = 16,  // reached on the free list
  kFree = 32,        // on the free list and readable
  // What the pass made of a leaf of the tree; neither: its read failed, so
  // it holds its place in the chain with its link unknown.
  kLeafChained = 64,   // a usable leaf: its link is checked
  kLeafDropped = 128,  // not a usable leaf: left out of the chain check
};

constexpr uint32_t kNoSlot = UINT32_MAX;

// A hash of a leaf and a next link under `key`, for sums that do not depend
// on the order the links are added in.
uint64_t LinkHash(uint64_t key, uint32_t leaf, uint32_t next) {
  uint64_t x = ((uint64_t(leaf) << 32) | next) ^ key;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A key for LinkHash drawn anew for each check; the clock's when the system
// has no source of random numbers to offer.
uint64_t DrawLinkKey() {
  try {
    std::random_device device;
    return (uint64_t(device()) << 32) ^ device();
  } catch (const std::exception&) {
    return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) *
           0x9e3779b97f4a7c15ULL;
  }
}

// A fault of node n in the tree: its level, its entries, a child link.
Finding NodeFault(uint32_t n) { return NodeFinding(FindingKind::kNode, n); }

class Verifier {
 public:
  Verifier(Database& db, std::vector<Finding> catalog_findings, uint32_t window_nodes,
           std::size_t separator_bytes)
      : db_(db),
        pager_(db.pager()),
        catalog_findings_(std::move(catalog_findings)),
        window_nodes_(std::max<uint32_t>(window_nodes, 1)),
        separators_(separator_bytes) {}

  std::vector<Finding> Run() {
    if (pager_.writable()) {
      int rc = pager_.Flush();  // so that the file holds every node the header claims
      if (rc != kOk) {
        findings_.Add(FindingOf(FindingKind::kOther), "flush before the check failed: %s",
                      ErrorText(rc));
      }
    }
    const HeaderFields& f = pager_.fields();
    if (f.open_marker == kOpenMarker && !pager_.writable()) {
      findings_.Add(FindingOf(FindingKind::kHeader),
                    "header: file was not closed cleanly (open-for-update marker set)");
    }
    if (f.engine_version != kEngineVersion) {
      findings_.Add(FindingOf(FindingKind::kHeader), "header: unknown engine version %u",
                    f.engine_version);
    }
    if (f.node_count > pager_.nodes_on_disk()) {
      findings_.Add(FindingOf(FindingKind::kHeader),
                    "header: claims %u nodes, the file holds %u (truncated)", f.node_count,
                    pager_.nodes_on_disk());
    }
    if (f.custom_length < 0 || f.custom_length > int32_t(kCustomHeaderSize)) {
      findings_.Add(FindingOf(FindingKind::kHeader), "header: custom-header length %d out of range",
                    f.custom_length);
    }
    // Sized by the nodes the file really holds, whatever the header claims.
    limit_ = std::min(f.node_count, pager_.nodes_on_disk());
    bits_.assign(limit_, 0);
    whole_ = limit_ <= window_nodes_;
    next_.assign(whole_ ? limit_ : 0, kNoNode);
    SetWindow(0);
    if (f.root >= f.node_count) {
      findings_.Add(NodeFinding(FindingKind::kHeader, f.root),
                    "header: root node %u past the last node", f.root);
    } else if (f.height < 1 || f.height > kMaxTreeHeight) {
      findings_.Add(FindingOf(FindingKind::kHeader), "header: tree height %u out of range",
                    f.height);
    } else {
      tree_walked_ = true;
      Walk(f.root, f.height - 1, Bound{}, Bound{}, 0);
    }
    RecordIndexCheck records(db_, findings_);
    {
      // The leaves' records are decoded on other threads while the nodes
      // are read and checked here.
      LeafCheckPool leaf_check(records);
      for (uint32_t first = 0; first < limit_; first = window_end_) {
        if (first > 0) {
          SetWindow(first);
          WalkAgain();
        }
        ScanFile(leaf_check);
      }
      leaf_check.Finish();
    }
    CheckLeafChain();
    CheckFreeList();
    CheckLostNodes();
    records.CheckRecords();
    records.CheckIndexes();
    for (Finding& finding : catalog_findings_) findings_.Add(std::move(finding));
    return findings_.Take();
  }

 private:
  bool InTree(uint32_t n) const {
    return n < limit_ ? (bits_[n] & kInTree) != 0 : absent_in_tree_.count(n) != 0;
  }

  // Where the findings of the walk in progress go: a walk that repeats the
  // first one finds the same again, which is not told twice.
  Findings& Out() { return again_ ? quiet_ : findings_; }

  // Notes that the walk in progress reached n; false when it had reached n
  // before. The first walk marks the tree's nodes; a later walk keeps its
  // own marks and so takes the same course.
  bool Reach(uint32_t n) {
    if (!again_) {
      if (InTree(n)) return false;
      if (n < limit_) {
        bits_[n] |= kInTree;
      } else {
        absent_in_tree_.insert(n);
      }
      return true;
    }
    if (n >= limit_) return walked_absent_.insert(n).second;
    if (walked_[n]) return false;
    walked_[n] = true;
    return true;
  }

  // The nodes from `first` on, as many as a window holds, whose leaves the
  // next walk keeps (all of them when one window holds the whole file).
  void SetWindow(uint32_t first) {
    window_first_ = first;
    window_end_ = first + std::min(window_nodes_, limit_ - first);
    leaves_.clear();
    leaves_.reserve(window_end_ - window_first_);  // a slot per node at most
    separators_.Clear();
    last_high_ = BoundRef{};
    slot_of_.assign(window_end_ - window_first_, kNoSlot);
  }

  // Walks the internal nodes once more, quietly, as the first walk did.
  void WalkAgain() {
    if (!tree_walked_) return;
    again_ = true;
    quiet_ = Findings();
    walked_.assign(limit_, false);
    walked_absent_.clear();
    const HeaderFields& f = pager_.fields();
    Walk(f.root, f.height - 1, Bound{}, Bound{}, 0);
    again_ = false;
  }

  // Leaf n, which the walk reached (in key order) between `low` and `high`.
  void OnLeaf(uint32_t n, const Bound& low, const Bound& high, bool below_root) {
    if (chain_walk_) {
      ChainLeaf(n);
      return;
    }
    const bool in_window = n >= window_first_ && n < window_end_;
    if (!in_window && !whole_) return;
    LeafSlot slot;
    slot.node = n;
    slot.below_root = below_root;
    KeepBounds(low, high, &slot);
    if (in_window) slot_of_[n - window_first_] = uint32_t(leaves_.size());
    leaves_.push_back(slot);
  }

  // Puts the bounds of a leaf the pass will check into its slot: copied into
  // the separator store while its budget lasts (a leaf's low bound is the
  // high bound of the leaf kept before it when they are one separator, and
  // is copied once), else as the separators' places in the internal nodes.
  void KeepBounds(const Bound& low, const Bound& high, LeafSlot* slot) {
    const bool low_copied = low.key != nullptr && last_high_ == low.ref;
    const std::size_t need = (low.key == nullptr || low_copied ? 0 : KeyStore::SizeOf(*low.key)) +
                             (high.key == nullptr ? 0 : KeyStore::SizeOf(*high.key));
    if (!separators_.Fits(need)) {
      slot->low = low.key != nullptr ? low.ref.node : kNoNode;
      slot->high = high.key != nullptr ? high.ref.node : kNoNode;
      slot->low_entry = low.ref.entry;
      slot->high_entry = high.ref.entry;
      return;
    }
    slot->keys_kept = true;
    if (low.key != nullptr) slot->low = low_copied ? last_high_at_ : separators_.Add(*low.key);
    if (high.key != nullptr) {
      slot->high = separators_.Add(*high.key);
      last_high_ = high.ref;
      last_high_at_ = slot->high;
    }
  }

  // True when CheckEntries would find nothing wrong with the entries of a
  // node: each keeps the layout, each is above the one before and, since
  // they are in order, all are in the range when the first and the last are.
  // Finds nothing itself; CheckEntries tells the faults.
  static bool EntriesSound(const uint8_t* node, const NodeLayout& layout, int level,
                           const EntryKey* low, const EntryKey* high) {
    const int count = layout.count();
    EntryKey previous;
    for (int i = 0; i < count; ++i) {
      const uint8_t* e = layout.entry(node, i);
      const EntryKey k = KeyOfEntry(e);
      const int data = EntryDataLength(e);
      const bool data_ok = level == 0 ? (EntryFlags(e) & kFlagLast) || data == kMaxKeyPlusData
                                      : data == kChildNumberSize;
      if (k.key_number < 1 || k.key_number > kMaxKeyNumber || e[kEntryLength] > kMaxEntryLength ||
          data < 0 || !data_ok || (i > 0 && CompareKeys(previous, k) >= 0)) {
        return false;
      }
      previous = k;
    }
    if (count == 0) return true;
    return !(low && CompareKeys(KeyOfEntry(layout.entry(node, 0)), *low) < 0) &&
           !(high && CompareKeys(previous, *high) >= 0);
  }

  // Checks the entries of node n (level 0: a leaf) against each other and
  // the range its parent gives. False when an entry breaks the layout (or a
  // separator has no child): *usable entries before it are sound.
  bool CheckEntries(uint32_t n, const uint8_t* node, const NodeLayout& layout, int level,
                    const EntryKey* low, const EntryKey* high, int* usable) {
    Findings& out = Out();
    if (EntriesSound(node, layout, level, low, high)) {
      *usable = layout.count();
      return true;
    }
    for (int i = 0; i < layout.count(); ++i) {
      *usable = i;
      const uint8_t* e = layout.entry(node, i);
      EntryKey k = KeyOfEntry(e);
      if (k.key_number < 1 || k.key_number > kMaxKeyNumber || e[kEntryLength] > kMaxEntryLength ||
          EntryDataLength(e) < 0) {
        out.Add(NodeFault(n), "node %u: entry %d breaks the entry layout", n, i);
        return false;
      }
      if (i > 0 && CompareKeys(KeyOfEntry(layout.entry(node, i - 1)), k) >= 0) {
        out.Add(NodeFault(n), "node %u: entries %d and %d out of order", n, i - 1, i);
      }
      if ((low && CompareKeys(k, *low) < 0) || (high && CompareKeys(k, *high) >= 0)) {
        out.Add(NodeFault(n), "node %u: entry %d outside the range its parent gives", n, i);
      }
      if (level == 0 && !(EntryFlags(e) & kFlagLast) && EntryDataLength(e) != kMaxKeyPlusData) {
        out.Add(NodeFault(n), "node %u: entry %d continues a record but holds %d data bytes", n, i,
                EntryDataLength(e));
      }
      if (level > 0 && EntryDataLength(e) != kChildNumberSize) {
        out.Add(NodeFault(n), "node %u: separator %d has no child number", n, i);
        return false;
      }
    }
    *usable = layout.count();
    return true;
  }

  // Walks the internal nodes from n down; the leaves are recorded in key
  // order and checked in the pass over the file.
  void Walk(uint32_t n, int level, Bound low, Bound high, int depth) {
    if (n >= pager_.fields().node_count) {
      Out().Add(NodeFault(n), "node %u: child number past the last node", n);
      return;
    }
    if (!Reach(n)) {
      Out().Add(NodeFault(n), "node %u: reached twice in the tree", n);
      return;
    }
    if (level == 0) {
      if (n >= limit_) {  // past the end of the file: its read fails
        Out().Add(NodeFault(n), "node %u: %s", n, ErrorText(kErrCorrupt));
        OnLeaf(n, Bound{}, Bound{}, depth > 0);
        return;
      }
      OnLeaf(n, low, high, depth > 0);
      return;
    }
    pager_.BeginOperation();
    uint8_t* image = nullptr;
    int rc = pager_.Get(n, &image);
    if (rc != kOk) {
      Out().Add(UnreadNodeFinding(FindingKind::kNode, n, rc), "node %u: %s", n, ErrorText(rc));
      return;
    }
    uint8_t node[kNodeSize];
    std::copy(image, image + kNodeSize, node);
    if (NodeLevel(node) != level) {
      Out().Add(NodeFault(n), "node %u: level %u where %d was expected", n, NodeLevel(node), level);
      if (NodeLevel(node) == kLevelFree || NodeLevel(node) == 0) return;
    }
    NodeLayout layout;
    if (!layout.Parse(node)) {
      Out().Add(NodeFault(n), "node %u: entries do not fit the key area", n);
      return;
    }
    int usable = 0;
    if (!CheckEntries(n, node, layout, level, low.key, high.key, &usable)) return;
    if (depth >= kMaxTreeHeight) {
      Out().Add(NodeFault(n), "node %u: tree deeper than %d levels", n, kMaxTreeHeight);
      return;
    }
    const int count = layout.count();
    EntryKey seps[NodeLayout::kMaxEntries];
    for (int i = 0; i < count; ++i) seps[i] = KeyOfEntry(layout.entry(node, i));
    for (int c = 0; c <= count; ++c) {
      const uint32_t child = c == 0 ? NodeDownLink(node) : EntryChild(layout.entry(node, c - 1));
      Bound lo = c == 0 ? low : Bound{&seps[c - 1], BoundRef{n, uint8_t(c - 1)}};
      Bound hi = c < count ? Bound{&seps[c], BoundRef{n, uint8_t(c)}} : high;
      Walk(child, level - 1, lo, hi, depth + 1);
    }
  }

  // Reads every node the file holds in file order, a block at a time, into
  // blocks that go on to the record check with their leaves.
  // The nodes of the window, that is.
  void ScanFile(LeafCheckPool& records) {
    for (uint32_t first = window_first_; first < window_end_;) {
      const uint32_t count = std::min(LeafCheckPool::kBlockNodes, window_end_ - first);
      uint8_t* block = records.NextBlock();
      // The leaves of a large file are checked in file order but listed in
      // key order: the slots of a block's leaves are asked for at once while
      // the block is read, so that their fetches from memory overlap, and
      // then the copies of their bounds. (Written out here: the compiler may
      // drop a function that only prefetches as one without effects.)
      for (uint32_t n = first; n < first + count; ++n) {
        const uint32_t slot = slot_of_[n - window_first_];
        if (slot != kNoSlot) __builtin_prefetch(&leaves_[slot]);
      }
      int rc = pager_.ReadAt(NodeOffset(first), block, std::size_t(count) * kNodeSize);
      for (uint32_t n = first; n < first + count; ++n) {
        const uint32_t slot = slot_of_[n - window_first_];
        if (slot == kNoSlot || !leaves_[slot].keys_kept) continue;
        const LeafSlot& leaf = leaves_[slot];
        if (leaf.low != kNoNode) __builtin_prefetch(separators_.Address(leaf.low));
        if (leaf.high != kNoNode) __builtin_prefetch(separators_.Address(leaf.high));
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* image = block + std::size_t(i) * kNodeSize;
        // A failed block is read again node by node, to tell which fail.
        int node_rc = rc == kOk ? kOk : pager_.ReadAt(NodeOffset(first + i), image, kNodeSize);
        VisitNode(first + i, node_rc == kOk ? image : nullptr, node_rc, records);
      }
      records.Submit();
      first += count;
    }
  }

  void VisitNode(uint32_t n, const uint8_t* image, int rc, LeafCheckPool& records) {
    if (image != nullptr) {
      bits_[n] |= kRead;
      if (NodeChecksumOk(image, pager_.fields().byte_order)) {
        bits_[n] |= kChecksumOk;
      } else {
        rc = kErrChecksum;
      }
      if (NodeLevel(image) == kLevelFree) bits_[n] |= kFreeLevel;
      if (whole_) next_[n] = NodeNextLeaf(image);
    }
    const uint32_t slot = slot_of_[n - window_first_];
    if (slot != kNoSlot) CheckLeaf(leaves_[slot], image, rc, records);
  }

  // Checks leaf `slot` from its image `node` (unread: `rc`) and notes in its
  // bits what it is for the leaf chain.
  void CheckLeaf(const LeafSlot& slot, const uint8_t* node, int rc, LeafCheckPool& records) {
    const uint32_t n = slot.node;
    if (rc != kOk) {
      findings_.Add(UnreadNodeFinding(FindingKind::kNode, n, rc), "node %u: %s", n, ErrorText(rc));
      return;
    }
    bits_[n] |= kLeafDropped;
    if (NodeLevel(node) != 0) {
      findings_.Add(NodeFault(n), "node %u: level %u where %d was expected", n, NodeLevel(node), 0);
      return;
    }
    NodeLayout layout;
    if (!layout.Parse(node)) {
      findings_.Add(NodeFault(n), "node %u: entries do not fit the key area", n);
      return;
    }
    OwnedKey low_copy, high_copy;
    EntryKey low_key, high_key;
    const bool has_low = BoundKey(slot, slot.low, slot.low_entry, &low_copy, &low_key);
    const bool has_high = BoundKey(slot, slot.high, slot.high_entry, &high_copy, &high_key);
    int usable = 0;
    const bool sound = CheckEntries(n, node, layout, 0, has_low ? &low_key : nullptr,
                                    has_high ? &high_key : nullptr, &usable);
    records.AddLeaf(node, layout, usable);
    if (!sound) return;
    if (layout.count() == 0 && slot.below_root) {
      findings_.Add(NodeFault(n), "node %u: empty leaf below the root", n);
    }
    bits_[n] = uint8_t((bits_[n] & ~kLeafDropped) | kLeafChained);
    if (!whole_) links_stored_ += LinkHash(link_key_, n, NodeNextLeaf(node));
  }

  // The stored next link of node n, read and checked by the pass over the
  // file: kept when one window held it, else read again. False when that
  // read fails (*rc).
  bool StoredNext(uint32_t n, uint32_t* next, int* rc) {
    if (whole_) {
      *next = next_[n];
      return true;
    }
    uint8_t node[kNodeSize];
    *rc = pager_.ReadAt(NodeOffset(n), node, kNodeSize);
    if (*rc != kOk) return false;
    *next = NodeNextLeaf(node);
    return true;
  }

  // A bound of leaf `slot` (`at`, `entry`) as *key: its copy in the
  // separator store, or the separator in the node cache (the walk has read
  // and checked that node already), copied into *copy. False: no bound.
  bool BoundKey(const LeafSlot& slot, uint32_t at, uint8_t entry, OwnedKey* copy, EntryKey* key) {
    if (at == kNoNode) return false;
    if (slot.keys_kept) {
      *key = separators_.At(at);
      return true;
    }
    pager_.BeginOperation();
    uint8_t* image = nullptr;
    if (pager_.Get(at, &image) != kOk) return false;
    NodeLayout* layout = pager_.Layout(image);
    if (layout == nullptr || entry >= layout->count()) return false;
    *copy = OwnedKey::Of(KeyOfEntry(layout->entry(image, entry)));
    *key = copy->view();
    return true;
  }

  // The links of the leaves against the order the tree gives them, from the
  // leaves kept when one window held the whole file. Else one more walk sums
  // the links the tree asks for; only when that sum is not the one of the
  // stored links does a last walk check each link.
  void CheckLeafChain() {
    if (whole_) {
      for (const LeafSlot& slot : leaves_) ChainLeaf(slot.node);
      if (chain_previous_ != kNoNode) CheckLink(chain_previous_, nullptr);
      return;
    }
    if (!tree_walked_) return;
    chain_walk_ = true;
    summing_links_ = true;
    WalkAgain();
    if (chain_previous_ != kNoNode) CheckLink(chain_previous_, nullptr);
    summing_links_ = false;
    if (links_expected_ == links_stored_ && !links_unsure_) return;
    chain_previous_ = kNoNode;
    WalkAgain();
    if (chain_previous_ != kNoNode) CheckLink(chain_previous_, nullptr);
  }

  // The next leaf in key order. A leaf that could not be read keeps its
  // place with an unknown link; one that is no usable leaf is left out.
  void ChainLeaf(uint32_t n) {
    if (n < limit_ && (bits_[n] & kLeafDropped)) return;
    if (chain_previous_ != kNoNode) CheckLink(chain_previous_, &n);
    chain_previous_ = n;
  }

  bool Chained(uint32_t n) const { return n < limit_ && (bits_[n] & kLeafChained); }

  // The link of `leaf` against the leaf that follows it in the chain (none:
  // null). A following leaf that could not be read leaves the link unchecked:
  // while the links are summed, the stored link is then added to the tree's
  // sum too, where it cancels its share of the stored one.
  void CheckLink(uint32_t leaf, const uint32_t* following) {
    if (!Chained(leaf)) return;
    const bool unchecked = following != nullptr && !Chained(*following);
    const uint32_t expected = following != nullptr ? *following : kNoNode;
    uint32_t next = kNoNode;
    int rc = kOk;
    if (summing_links_) {
      if (!unchecked) {
        links_expected_ += LinkHash(link_key_, leaf, expected);
      } else if (StoredNext(leaf, &next, &rc)) {
        links_expected_ += LinkHash(link_key_, leaf, next);
      } else {
        links_unsure_ = true;
      }
      return;
    }
    // A link that cannot be read again stays unknown, as an unchecked one.
    if (unchecked || !StoredNext(leaf, &next, &rc) || next == expected) return;
    if (following != nullptr) {
      findings_.Add(NodeFinding(FindingKind::kLeafChain, leaf),
                    "leaf %u: next leaf is %u, the tree says %u", leaf, next, expected);
    } else {
      findings_.Add(NodeFinding(FindingKind::kLeafChain, leaf),
                    "leaf %u: last leaf does not end the leaf chain (next %u)", leaf, next);
    }
  }

  void CheckFreeList() {
    const HeaderFields& f = pager_.fields();
    std::size_t listed = 0;
    uint32_t n = f.free_head;
    while (n != kNoNode) {
      if (n >= f.node_count) {
        findings_.Add(NodeFinding(FindingKind::kFreeList, n),
                      "free list: node %u past the last node", n);
        break;
      }
      if (n < limit_ && (bits_[n] & kOnFreeList)) {
        findings_.Add(NodeFinding(FindingKind::kFreeList, n), "free list: cycle at node %u", n);
        break;
      }
      ++listed;
      if (InTree(n))
        findings_.Add(NodeFinding(FindingKind::kFreeList, n),
                      "free list: node %u is also in the tree", n);
      if (n >= limit_) {  // past the end of the file
        findings_.Add(NodeFinding(FindingKind::kFreeList, n), "free node %u: %s", n,
                      ErrorText(kErrCorrupt));
        break;
      }
      bits_[n] |= kOnFreeList;
      if (!(bits_[n] & kRead) || !(bits_[n] & kChecksumOk)) {
        const int rc = (bits_[n] & kRead) ? kErrChecksum : kErrIo;
        findings_.Add(UnreadNodeFinding(FindingKind::kFreeList, n, rc), "free node %u: %s", n,
                      ErrorText(rc));
        break;
      }
      if (!(bits_[n] & kFreeLevel))
        findings_.Add(NodeFinding(FindingKind::kFreeList, n),
                      "free list: node %u is not marked free", n);
      bits_[n] |= kFree;
      int rc = kOk;
      if (!StoredNext(n, &n, &rc)) {
        findings_.Add(UnreadNodeFinding(FindingKind::kFreeList, n, rc), "free node %u: %s", n,
                      ErrorText(rc));
        break;
      }
    }
    if (listed != f.free_count) {
      findings_.Add(FindingOf(FindingKind::kFreeList),
                    "free list: header counts %u free nodes, the list holds %zu", f.free_count,
                    listed);
    }
  }

  void CheckLostNodes() {
    uint64_t lost = 0;
    uint32_t first = 0;
    for (uint32_t n = 0; n < limit_; ++n) {
      if (!(bits_[n] & (kInTree | kFree))) {
        if (lost++ == 0) first = n;
      }
    }
    // Nodes the header counts past the end of the file: lost unless the
    // tree leads to them (they are reported there).
    const uint32_t count = pager_.fields().node_count;
    if (count > limit_) {
      const uint64_t beyond = uint64_t(count - limit_) - absent_in_tree_.size();
      if (beyond > 0 && lost == 0) {
        first = limit_;
        while (absent_in_tree_.count(first)) ++first;
      }
      lost += beyond;
    }
    if (lost > 0) {
      findings_.Add(NodeFinding(FindingKind::kUnreachable, first),
                    "%zu node(s) neither in the tree nor free, first %u", std::size_t(lost), first);
    }
  }

  Database& db_;
  Pager& pager_;
  Findings findings_;
  std::vector<Finding> catalog_findings_;
  const uint32_t window_nodes_;
  uint32_t limit_ = 0;                 // nodes both counted by the header and present in the file
  std::vector<uint8_t> bits_;          // NodeBits per node
  std::vector<uint32_t> next_;         // the stored nextLeaf field per node, when whole_
  std::set<uint32_t> absent_in_tree_;  // nodes past the end of the file the tree leads to
  bool tree_walked_ = false;           // the header let the tree be walked
  // The window of nodes being read, [window_first_, window_end_), and the
  // leaves of the tree in it, in key order; whole_: it is the whole file, and
  // leaves_ holds every leaf the tree leads to.
  bool whole_ = true;
  uint32_t window_first_ = 0, window_end_ = 0;
  std::vector<uint32_t> slot_of_;  // per node of the window: index into leaves_, or kNoSlot
  std::vector<LeafSlot> leaves_;
  // The bounds of leaves_ as far as they were copied, and the last high
  // bound copied.
  KeyStore separators_;
  BoundRef last_high_;
  uint32_t last_high_at_ = kNoNode;
  // A walk after the first: its own marks, its findings set aside; and
  // whether it feeds the chain check (which holds the last leaf fed).
  bool again_ = false;
  std::vector<bool> walked_;
  std::set<uint32_t> walked_absent_;
  Findings quiet_;
  bool chain_walk_ = false;
  uint32_t chain_previous_ = kNoNode;
  // The sums of the leaves' links, stored and as the tree orders the leaves
  // (when the file is larger than a window), under a key drawn per check so
  // that no file can be made to match them; unsure: a link the sum needed
  // could not be read again.
  const uint64_t link_key_ = DrawLinkKey();
  uint64_t links_stored_ = 0, links_expected_ = 0;
  bool summing_links_ = false, links_unsure_ = false;
};

// A finding of `kind` about table `id`, its text formatted from `format`
// with the id and `text`.
Finding Line(FindingKind kind, const char* format, uint32_t id, const char* text = "") {
  char line[256];
  std::snprintf(line, sizeof(line), format, id, text);
  return FindingOf(kind, line);
}
Finding CatalogLine(const char* format, uint32_t id, const char* text = "") {
  return Line(FindingKind::kCatalog, format, id, text);
}
Finding MirrorLine(const char* format, uint32_t id) {
  return Line(FindingKind::kCatalogMirror, format, id);
}

// The mirrored rows that the walk of the leaf rows did not give: read
// directly when the walk stopped early, else missing from the leaves.
void CheckMirroredOnly(Tree& tree, const LeafCatalog& leaf,
                       const std::map<uint32_t, const std::string*>& mirrored,
                       std::vector<Finding>* findings) {
  for (const auto& [id, row] : mirrored) {
    if (leaf.rows.count(id) || leaf.broken.count(id)) continue;
    std::string direct;
    if (leaf.status != kOk && ReadLeafCatalogRow(tree, id, &direct) == kOk) {
      // A row past the point where the walk stopped, still readable.
      if (direct != *row) {
        findings->push_back(
            MirrorLine("catalog mirror: table %u differs from its catalog row", id));
      }
      continue;
    }
    findings->push_back(CatalogLine(
        leaf.status == kOk ? "catalog: row of table %u is missing; the mirror's copy is used"
                           : "catalog: row of table %u cannot be read; the mirror's copy is used",
        id));
  }
}

}  // namespace

std::vector<Finding> Database::CheckCatalogCopies() {
  std::vector<Finding> findings;
  LeafCatalog leaf = ReadLeafCatalog(tree_);
  if (leaf.status != kOk) {
    findings.push_back(
        FindingOf(FindingKind::kCatalog,
                  std::string("catalog: its rows cannot all be read: ") + ErrorText(leaf.status)));
  }
  CatalogMirror mirror;
  std::string why;
  const MirrorState state = InspectCatalogMirror(pager_->region(), &mirror, &why);
  if (state == MirrorState::kDamaged) {
    findings.push_back(
        FindingOf(FindingKind::kCatalogMirror, "catalog mirror: damaged (" + why + ")"));
  }
  std::map<uint32_t, const std::string*> mirrored;
  if (state == MirrorState::kValid) {
    for (const auto& [id, row] : mirror.rows) {
      mirrored[id] = &row;
      if (!CatalogRowValid(id, row)) {
        findings.push_back(MirrorLine("catalog mirror: row of table %u does not decode", id));
      }
    }
  }
  // The leaf rows: broken ones, and (with an intact mirror) the comparison.
  for (const auto& [id, code] : leaf.broken) {
    findings.push_back(
        CatalogLine(mirrored.count(id) ? "catalog: row of table %u: %s; the mirror's copy is used"
                                       : "catalog: row of table %u: %s",
                    id, code == kErrCorrupt ? "incomplete or does not decode" : ErrorText(code)));
  }
  if (state != MirrorState::kValid) return findings;
  for (const auto& [id, row] : leaf.rows) {
    auto m = mirrored.find(id);
    if (m == mirrored.end()) {
      findings.push_back(MirrorLine("catalog mirror: table %u is missing", id));
    } else if (*m->second != row) {
      findings.push_back(MirrorLine("catalog mirror: table %u differs from its catalog row", id));
    }
  }
  CheckMirroredOnly(tree_, leaf, mirrored, &findings);
  return findings;
}

std::vector<Finding> Database::Verify(uint32_t window_nodes, std::size_t separator_bytes) {
  return Verifier(*this, CheckCatalogCopies(), window_nodes, separator_bytes).Run();
}

}  // namespace zem::btree
