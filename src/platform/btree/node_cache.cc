#include "node_cache.h"

#include <algorithm>

#include "error_codes.h"

namespace zem::btree {

NodeCache::NodeCache(std::size_t capacity, WriteBack write_back, WriteRun write_run)
    : write_back_(std::move(write_back)),
      write_run_(std::move(write_run)),
      slots_(std::max<std::size_t>(capacity, 64)),
      images_(new uint8_t[slots_.size() * 1024]),
      layouts_(slots_.size()) {
  std::size_t table_size = 1;
  while (table_size < slots_.size() * 2) table_size <<= 1;
  table_.assign(table_size, -1);
  mask_ = table_size - 1;
}

int NodeCache::Lookup(uint32_t node) const {
  for (std::size_t i = Home(node);; i = (i + 1) & mask_) {
    int32_t slot = table_[i];
    if (slot < 0) return -1;
    if (slots_[slot].node == node) return slot;
  }
}

void NodeCache::HashInsert(uint32_t node, int slot) {
  std::size_t i = Home(node);
  while (table_[i] >= 0) i = (i + 1) & mask_;
  table_[i] = slot;
}

void NodeCache::HashErase(uint32_t node) {
  std::size_t i = Home(node);
  while (table_[i] >= 0 && slots_[table_[i]].node != node) i = (i + 1) & mask_;
  if (table_[i] < 0) return;
  // Backward-shift deletion keeps every probe chain unbroken.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; table_[j] >= 0; j = (j + 1) & mask_) {
    std::size_t home = Home(slots_[table_[j]].node);
    bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = -1;
}

uint8_t* NodeCache::Find(uint32_t node) {
  int slot = Lookup(node);
  if (slot < 0) return nullptr;
  slots_[slot].referenced = true;
  slots_[slot].operation = operation_;
  return Image(slot);
}

int NodeCache::Insert(uint32_t node, uint8_t** image) {
  const std::size_t n = slots_.size();
  for (std::size_t step = 0; step < 3 * n; ++step) {
    std::size_t s = hand_;
    hand_ = (hand_ + 1) % n;
    Slot& slot = slots_[s];
    if (slot.used) {
      if (slot.operation == operation_) continue;
      if (slot.referenced) {
        slot.referenced = false;
        continue;
      }
      if (slot.dirty) {
        int rc = write_back_(slot.node, Image(int(s)));
        if (rc != kOk) return rc;
      }
      HashErase(slot.node);
    }
    slot = Slot{node, true, false, true, operation_};
    HashInsert(node, int(s));
    *image = Image(int(s));
    return kOk;
  }
  return kErrNoMemory;
}

NodeLayout* NodeCache::Layout(uint8_t* image) {
  std::size_t s = std::size_t(image - images_.get()) / 1024;
  if (!slots_[s].layout_valid) {
    if (!layouts_[s].Parse(image)) return nullptr;
    slots_[s].layout_valid = true;
  }
  return &layouts_[s];
}

void NodeCache::InvalidateLayout(uint8_t* image) {
  slots_[std::size_t(image - images_.get()) / 1024].layout_valid = false;
}

void NodeCache::MarkDirty(uint32_t node) {
  int slot = Lookup(node);
  if (slot >= 0) slots_[slot].dirty = true;
}

void NodeCache::Forget(uint32_t node) {
  int slot = Lookup(node);
  if (slot < 0) return;
  HashErase(node);
  slots_[slot] = Slot{};
}

int NodeCache::FlushAll() {
  std::vector<int> dirty;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].used && slots_[s].dirty) dirty.push_back(int(s));
  }
  std::sort(dirty.begin(), dirty.end(),
            [this](int a, int b) { return slots_[a].node < slots_[b].node; });
  constexpr std::size_t kMaxRun = 256;
  std::vector<uint8_t*> images;
  for (std::size_t i = 0; i < dirty.size();) {
    std::size_t j = i;
    images.clear();
    while (j < dirty.size() && images.size() < kMaxRun &&
           slots_[dirty[j]].node == slots_[dirty[i]].node + (j - i)) {
      images.push_back(Image(dirty[j]));
      ++j;
    }
    int rc = write_run_(slots_[dirty[i]].node, images.data(), int(images.size()));
    if (rc != kOk) return rc;
    for (std::size_t k = i; k < j; ++k) slots_[dirty[k]].dirty = false;
    i = j;
  }
  return kOk;
}

}  // namespace zem::btree
