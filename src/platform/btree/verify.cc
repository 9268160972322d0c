// Database::Verify: a full check of the file that reports every
// inconsistency it finds instead of stopping at the first.
//
// The internal nodes are walked from the root through the node cache (they
// are few); the leaves they lead to are checked in one pass over the node
// file in file order, read in large blocks, together with every other node
// (checksums, the free list's links, lost nodes). Per node only a few bytes
// are kept; a leaf's key range is kept as references to the separators that
// bound it. The leaves' records and index entries go to RecordIndexCheck, on
// other threads (LeafCheckPool) while the pass reads on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/btree/catalog_mirror.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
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
};

// A bound as the walk of the internal nodes carries it: the key points into
// the copy of the node that holds it, kept by the walk while it descends.
struct Bound {
  const EntryKey* key = nullptr;
  BoundRef ref;
};

// A leaf the tree leads to, in key order.
struct LeafSlot {
  enum State : uint8_t {
    kUnread,      // not yet reached by the pass over the file
    kReadFailed,  // holds its place in the chain, its link unknown
    kDropped,     // not a usable leaf: left out of the chain check
    kChained,     // a leaf; `next` is its link
  };
  uint32_t node = kNoNode;
  uint32_t next = kNoNode;
  BoundRef low, high;
  bool below_root = false;
  State state = kUnread;
};

// Per-node facts from the pass over the file.
enum NodeBits : uint8_t {
  kRead = 1,  // the node's bytes were read
  kChecksumOk = 2,
  kFreeLevel = 4,  // level kLevelFree
  kInTree = 8,
  kOnFreeList = 16,  // reached on the free list
  kFree = 32,        // on the free list and readable
};

constexpr uint32_t kNoSlot = UINT32_MAX;

// A fault of node n in the tree: its level, its entries, a child link.
Finding NodeFault(uint32_t n) { return NodeFinding(FindingKind::kNode, n); }

class Verifier {
 public:
  Verifier(Database& db, std::vector<Finding> catalog_findings)
      : db_(db), pager_(db.pager()), catalog_findings_(std::move(catalog_findings)) {}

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
    leaves_.reserve(limit_);  // at most one slot per node: the walk stops at a node seen twice
    next_.assign(limit_, kNoNode);
    slot_of_.assign(limit_, kNoSlot);
    if (f.root >= f.node_count) {
      findings_.Add(NodeFinding(FindingKind::kHeader, f.root),
                    "header: root node %u past the last node", f.root);
    } else if (f.height < 1 || f.height > kMaxTreeHeight) {
      findings_.Add(FindingOf(FindingKind::kHeader), "header: tree height %u out of range",
                    f.height);
    } else {
      Walk(f.root, f.height - 1, Bound{}, Bound{}, 0);
    }
    RecordIndexCheck records(db_, findings_);
    {
      // The leaves' records are decoded on other threads while the nodes
      // are read and checked here.
      LeafCheckPool leaf_check(records);
      ScanFile(leaf_check);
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
        findings_.Add(NodeFault(n), "node %u: entry %d breaks the entry layout", n, i);
        return false;
      }
      if (i > 0 && CompareKeys(KeyOfEntry(layout.entry(node, i - 1)), k) >= 0) {
        findings_.Add(NodeFault(n), "node %u: entries %d and %d out of order", n, i - 1, i);
      }
      if ((low && CompareKeys(k, *low) < 0) || (high && CompareKeys(k, *high) >= 0)) {
        findings_.Add(NodeFault(n), "node %u: entry %d outside the range its parent gives", n, i);
      }
      if (level == 0 && !(EntryFlags(e) & kFlagLast) && EntryDataLength(e) != kMaxKeyPlusData) {
        findings_.Add(NodeFault(n), "node %u: entry %d continues a record but holds %d data bytes",
                      n, i, EntryDataLength(e));
      }
      if (level > 0 && EntryDataLength(e) != kChildNumberSize) {
        findings_.Add(NodeFault(n), "node %u: separator %d has no child number", n, i);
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
      findings_.Add(NodeFault(n), "node %u: child number past the last node", n);
      return;
    }
    if (InTree(n)) {
      findings_.Add(NodeFault(n), "node %u: reached twice in the tree", n);
      return;
    }
    if (n < limit_) {
      bits_[n] |= kInTree;
    } else {
      absent_in_tree_.insert(n);
    }
    if (level == 0) {
      if (n >= limit_) {  // past the end of the file
        findings_.Add(NodeFault(n), "node %u: %s", n, ErrorText(kErrCorrupt));
        leaves_.push_back(LeafSlot{n, kNoNode, {}, {}, depth > 0, LeafSlot::kReadFailed});
        return;
      }
      slot_of_[n] = uint32_t(leaves_.size());
      leaves_.push_back(LeafSlot{n, kNoNode, low.ref, high.ref, depth > 0, LeafSlot::kUnread});
      return;
    }
    pager_.BeginOperation();
    uint8_t* image = nullptr;
    int rc = pager_.Get(n, &image);
    if (rc != kOk) {
      findings_.Add(UnreadNodeFinding(FindingKind::kNode, n, rc), "node %u: %s", n, ErrorText(rc));
      return;
    }
    uint8_t node[kNodeSize];
    std::copy(image, image + kNodeSize, node);
    if (NodeLevel(node) != level) {
      findings_.Add(NodeFault(n), "node %u: level %u where %d was expected", n, NodeLevel(node),
                    level);
      if (NodeLevel(node) == kLevelFree || NodeLevel(node) == 0) return;
    }
    NodeLayout layout;
    if (!layout.Parse(node)) {
      findings_.Add(NodeFault(n), "node %u: entries do not fit the key area", n);
      return;
    }
    int usable = 0;
    if (!CheckEntries(n, node, layout, level, low.key, high.key, &usable)) return;
    if (depth >= kMaxTreeHeight) {
      findings_.Add(NodeFault(n), "node %u: tree deeper than %d levels", n, kMaxTreeHeight);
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
  void ScanFile(LeafCheckPool& records) {
    for (uint32_t first = 0; first < limit_;) {
      const uint32_t count = std::min(LeafCheckPool::kBlockNodes, limit_ - first);
      uint8_t* block = records.NextBlock();
      int rc = pager_.ReadAt(NodeOffset(first), block, std::size_t(count) * kNodeSize);
      PrefetchLeafSlots(first, count);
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

  // The leaves of a large file are checked in file order but listed in key
  // order: the slots of a block's leaves are asked for at once, so that
  // their fetches from memory overlap.
  void PrefetchLeafSlots(uint32_t first, uint32_t count) const {
    for (uint32_t n = first; n < first + count; ++n) {
      if (slot_of_[n] != kNoSlot) __builtin_prefetch(&leaves_[slot_of_[n]]);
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
      next_[n] = NodeNextLeaf(image);
    }
    if (slot_of_[n] != kNoSlot) CheckLeaf(leaves_[slot_of_[n]], image, rc, records);
  }

  void CheckLeaf(LeafSlot& slot, const uint8_t* node, int rc, LeafCheckPool& records) {
    const uint32_t n = slot.node;
    if (rc != kOk) {
      findings_.Add(UnreadNodeFinding(FindingKind::kNode, n, rc), "node %u: %s", n, ErrorText(rc));
      slot.state = LeafSlot::kReadFailed;
      return;
    }
    slot.state = LeafSlot::kDropped;
    if (NodeLevel(node) != 0) {
      findings_.Add(NodeFault(n), "node %u: level %u where %d was expected", n, NodeLevel(node), 0);
      return;
    }
    NodeLayout layout;
    if (!layout.Parse(node)) {
      findings_.Add(NodeFault(n), "node %u: entries do not fit the key area", n);
      return;
    }
    OwnedKey low, high;
    const bool has_low = BoundKey(slot.low, &low);
    const bool has_high = BoundKey(slot.high, &high);
    const EntryKey low_key = low.view(), high_key = high.view();
    int usable = 0;
    const bool sound = CheckEntries(n, node, layout, 0, has_low ? &low_key : nullptr,
                                    has_high ? &high_key : nullptr, &usable);
    records.AddLeaf(node, layout, usable);
    if (!sound) return;
    if (layout.count() == 0 && slot.below_root) {
      findings_.Add(NodeFault(n), "node %u: empty leaf below the root", n);
    }
    slot.state = LeafSlot::kChained;
    slot.next = NodeNextLeaf(node);
  }

  // The separator a bound refers to, from the node cache (the walk has read
  // and checked that node already).
  bool BoundKey(const BoundRef& ref, OwnedKey* key) {
    if (ref.node == kNoNode) return false;
    pager_.BeginOperation();
    uint8_t* image = nullptr;
    if (pager_.Get(ref.node, &image) != kOk) return false;
    NodeLayout* layout = pager_.Layout(image);
    if (layout == nullptr || ref.entry >= layout->count()) return false;
    *key = OwnedKey::Of(KeyOfEntry(layout->entry(image, ref.entry)));
    return true;
  }

  void CheckLeafChain() {
    // The leaves in key order; a leaf that could not be read keeps its place
    // with an unknown link, one that is no usable leaf is left out.
    std::vector<uint32_t> chain;
    chain.reserve(leaves_.size());
    for (uint32_t i = 0; i < leaves_.size(); ++i) {
      if (leaves_[i].state != LeafSlot::kDropped) chain.push_back(i);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const LeafSlot& leaf = leaves_[chain[i]];
      if (leaf.state != LeafSlot::kChained) continue;
      const LeafSlot* following = i + 1 < chain.size() ? &leaves_[chain[i + 1]] : nullptr;
      const bool known = following != nullptr && following->state == LeafSlot::kChained;
      const uint32_t expected = known ? following->node : kNoNode;
      if (expected != kNoNode && leaf.next != expected) {
        findings_.Add(NodeFinding(FindingKind::kLeafChain, leaf.node),
                      "leaf %u: next leaf is %u, the tree says %u", leaf.node, leaf.next, expected);
      } else if (following == nullptr && leaf.next != kNoNode) {
        findings_.Add(NodeFinding(FindingKind::kLeafChain, leaf.node),
                      "leaf %u: last leaf does not end the leaf chain (next %u)", leaf.node,
                      leaf.next);
      }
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
      n = next_[n];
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
  uint32_t limit_ = 0;                 // nodes both counted by the header and present in the file
  std::vector<uint8_t> bits_;          // NodeBits per node
  std::vector<uint32_t> next_;         // the stored nextLeaf field per node
  std::vector<uint32_t> slot_of_;      // index into leaves_, kNoSlot when no leaf of the tree
  std::vector<LeafSlot> leaves_;       // the tree's leaves in key order
  std::set<uint32_t> absent_in_tree_;  // nodes past the end of the file the tree leads to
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

std::vector<Finding> Database::Verify() { return Verifier(*this, CheckCatalogCopies()).Run(); }

}  // namespace zem::btree
