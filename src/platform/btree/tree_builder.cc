#include "platform/btree/tree_builder.h"

#include <cstring>

#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

// Appends the nodes of the subtree at `n` to *nodes and its entries, in key
// order, to *entries. kErrBadArgument once more than `most` nodes are seen;
// kErrCorrupt for a child whose level is not one below its parent's.
int CollectSubtree(Pager& pager, uint32_t n, int level, std::size_t most,
                   std::vector<uint32_t>* nodes, std::vector<uint8_t>* entries) {
  if (nodes->size() >= most) return kErrBadArgument;
  pager.BeginOperation();
  uint8_t* image = nullptr;
  int rc = pager.Get(n, &image);
  if (rc != kOk) return rc;
  if (NodeLevel(image) != level) return kErrCorrupt;
  nodes->push_back(n);
  NodeLayout layout;
  if (!layout.Parse(image)) return kErrCorrupt;
  if (level == 0) {
    entries->insert(entries->end(), image + layout.offset(0),
                    image + layout.offset(layout.count()));
    return kOk;
  }
  // Children in key order: the downLink, then the child of each separator.
  std::vector<uint32_t> children{NodeDownLink(image)};
  for (int i = 0; i < layout.count(); ++i) children.push_back(EntryChild(layout.entry(image, i)));
  for (uint32_t child : children) {
    rc = CollectSubtree(pager, child, level - 1, most, nodes, entries);
    if (rc != kOk) return rc;
  }
  return kOk;
}

}  // namespace

int TreeBuilder::Start() {
  const HeaderFields& f = pager_->fields();
  if (f.height < 1 || f.height > kMaxTreeHeight) return kErrCorrupt;
  std::vector<uint32_t> nodes;
  int rc = CollectSubtree(*pager_, f.root, f.height - 1, kMostNodesTakenOver, &nodes, &kept_);
  if (rc != kOk) {
    kept_.clear();
    return rc;
  }
  // Released last to first, so that the free list hands them out in the
  // order the tree had them.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    pager_->BeginOperation();
    rc = pager_->Release(*it);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int TreeBuilder::Add(const uint8_t* entry) {
  const EntryKey key = KeyOfEntry(entry);
  // Kept entries that order before this one go first.
  while (kept_at_ < kept_.size()) {
    const uint8_t* kept = kept_.data() + kept_at_;
    const int order = CompareKeys(KeyOfEntry(kept), key);
    if (order > 0) break;
    if (order == 0) return kErrDuplicateKey;
    kept_at_ += std::size_t(EntrySize(kept));
    if (int rc = Append(kept); rc != kOk) return rc;
  }
  return Append(entry);
}

int TreeBuilder::Append(const uint8_t* entry) {
  if (last_ != nullptr && CompareKeys(KeyOfEntry(last_), KeyOfEntry(entry)) >= 0)
    return kErrDuplicateKey;
  const int size = EntrySize(entry);
  if (levels_.empty() || levels_[0].used + size > int(kNodeKeyAreaSize)) {
    // The entry starts a leaf: a copy of it stands for the last entry taken
    // even when the leaf cannot be had.
    std::memcpy(previous_, entry, std::size_t(size));
    last_ = previous_;
    if (levels_.empty()) {
      levels_.reserve(std::size_t(kMaxTreeHeight));  // Level references stay valid
      if (int rc = Open(0, kNoNode); rc != kOk) return rc;
    } else if (int rc = NextLeaf(entry); rc != kOk) {
      return rc;
    }
  }
  Put(levels_[0], entry, size);
  last_ = LastInLeaf(size);
  return kOk;
}

int TreeBuilder::NextLeaf(const uint8_t* entry) {
  // The leaf is full: the next one starts with this entry, chained after
  // it, and this entry's key separates the two one level up.
  pager_->BeginOperation();
  uint32_t next = kNoNode;
  uint8_t* slot = nullptr;
  if (int rc = pager_->Allocate(0, &next, &slot); rc != kOk) return rc;
  SetNodeNextLeaf(levels_[0].image, next);
  if (int rc = Write(levels_[0]); rc != kOk) return rc;
  InitNode(levels_[0].image, 0);
  levels_[0].number = next;
  levels_[0].used = levels_[0].count = 0;
  uint8_t separator[kEntryBuffer];
  const int separator_size = BuildEntry(separator, KeyOfEntry(entry), EntryFlags(entry),
                                        reinterpret_cast<const uint8_t*>(&next), kChildNumberSize);
  if (separator_size < 0) return kErrKeyTooLong;
  return Promote(1, separator, separator_size);
}

int TreeBuilder::AddRun(const uint8_t* entries, std::size_t bytes, int count, const uint8_t* last) {
  // Kept entries that order within the run, and a run that does not follow
  // the entry before it, go the way of single entries (which refuses it).
  const bool kept_within = kept_at_ < kept_.size() &&
                           CompareKeys(KeyOfEntry(kept_.data() + kept_at_), KeyOfEntry(last)) <= 0;
  if (count < 2 || kept_within || levels_.empty() ||
      (last_ != nullptr && CompareKeys(KeyOfEntry(last_), KeyOfEntry(entries)) >= 0)) {
    for (const uint8_t* e = entries; count-- > 0; e += EntrySize(e)) {
      if (int rc = Add(e); rc != kOk) return rc;
    }
    return kOk;
  }
  const uint8_t* at = entries;
  const uint8_t* const end = entries + bytes;
  while (at < end) {
    // The entries that fit into the leaf being filled.
    Level& leaf = levels_[0];
    const uint8_t* fit = at;
    int fitting = 0;
    while (fit < end && leaf.used + int(fit - at) + EntrySize(fit) <= int(kNodeKeyAreaSize)) {
      fit += EntrySize(fit);
      ++fitting;
    }
    std::memcpy(leaf.image + kNodeKeyArea + leaf.used, at, std::size_t(fit - at));
    leaf.used += int(fit - at);
    leaf.count += fitting;
    Store16(leaf.image + kNodeKeyCount, uint16_t(leaf.count));
    Store16(leaf.image + kNodeUsed, uint16_t(leaf.used));
    at = fit;
    if (at < end) {
      // The last entry taken stays what it was should the next leaf fail.
      if (last_ != previous_) {
        std::memcpy(previous_, last_, std::size_t(EntrySize(last_)));
        last_ = previous_;
      }
      if (int rc = NextLeaf(at); rc != kOk) return rc;
    }
  }
  last_ = LastInLeaf(EntrySize(last));
  return kOk;
}

int TreeBuilder::Promote(std::size_t level, uint8_t* separator, int size) {
  if (level == levels_.size()) {
    // A new level: its first node leads down to the first node below.
    if (level >= std::size_t(kMaxTreeHeight)) return kErrCorrupt;
    if (int rc = Open(level, levels_[level - 1].first); rc != kOk) return rc;
    Put(levels_[level], separator, size);
    return kOk;
  }
  Level& l = levels_[level];
  if (l.used + size > int(kNodeKeyAreaSize)) {
    // The node is full: the separator's child leads the next node, and the
    // separator, pointing at that node, goes one level up.
    const uint32_t child = EntryChild(separator);
    if (int rc = Write(l); rc != kOk) return rc;
    pager_->BeginOperation();
    uint8_t* slot = nullptr;
    if (int rc = pager_->Allocate(uint16_t(level), &l.number, &slot); rc != kOk) return rc;
    InitNode(l.image, uint16_t(level));
    SetNodeDownLink(l.image, child);
    l.used = l.count = 0;
    std::memcpy(const_cast<uint8_t*>(EntryData(separator)), &l.number, kChildNumberSize);
    return Promote(level + 1, separator, size);
  }
  Put(l, separator, size);
  return kOk;
}

int TreeBuilder::Open(std::size_t level, uint32_t down_link) {
  levels_.emplace_back();
  Level& l = levels_.back();
  pager_->BeginOperation();
  uint8_t* slot = nullptr;
  if (int rc = pager_->Allocate(uint16_t(level), &l.number, &slot); rc != kOk) {
    levels_.pop_back();
    return rc;
  }
  l.first = l.number;
  InitNode(l.image, uint16_t(level));
  SetNodeDownLink(l.image, down_link);
  return kOk;
}

void TreeBuilder::Put(Level& level, const uint8_t* entry, int size) {
  std::memcpy(level.image + kNodeKeyArea + level.used, entry, std::size_t(size));
  level.used += size;
  ++level.count;
  Store16(level.image + kNodeKeyCount, uint16_t(level.count));
  Store16(level.image + kNodeUsed, uint16_t(level.used));
}

int TreeBuilder::Write(Level& level) {
  pager_->BeginOperation();
  return pager_->Put(level.number, level.image);
}

int TreeBuilder::Finish() {
  while (kept_at_ < kept_.size()) {
    const uint8_t* kept = kept_.data() + kept_at_;
    kept_at_ += std::size_t(EntrySize(kept));
    if (int rc = Append(kept); rc != kOk) return rc;
  }
  if (levels_.empty()) {
    if (int rc = Open(0, kNoNode); rc != kOk) return rc;
  }
  for (Level& level : levels_) {
    if (int rc = Write(level); rc != kOk) return rc;
  }
  HeaderFields& f = pager_->fields();
  f.root = levels_.back().number;
  f.height = uint16_t(levels_.size());
  return kOk;
}

}  // namespace zem::btree
