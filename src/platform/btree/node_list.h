// A list of node numbers in a given order, kept as runs of consecutive
// numbers: the leaves of a tree written bottom-up lie mostly one after the
// other, so such a list costs well under a byte a node, and at worst a
// little over four. Any element is found in constant time.
//
// Per 64 elements the list keeps a mask of those that start a run (the
// first of the 64 always does) and the count of runs started before them;
// per run, its first node.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem::btree {

class NodeList {
 public:
  // A stretch [begin, end) of a list, or of plain node numbers, which must
  // outlive it unchanged.
  struct View {
    const NodeList* list = nullptr;
    const int32_t* plain = nullptr;  // when there is no list
    std::size_t begin = 0, end = 0;
    static View Of(const std::vector<int32_t>& nodes) {
      return View{nullptr, nodes.data(), 0, nodes.size()};
    }
    std::size_t size() const { return end - begin; }
    bool empty() const { return begin == end; }
    int32_t operator[](std::size_t i) const {
      return list != nullptr ? (*list)[begin + i] : plain[begin + i];
    }
  };

  NodeList() = default;
  explicit NodeList(const std::vector<int32_t>& nodes) {
    for (int32_t n : nodes) push_back(n);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  View view() const { return View{this, nullptr, 0, size_}; }

  void push_back(int32_t node) {
    const std::size_t offset = size_ % kBlock;
    if (offset == 0) {
      starts_.push_back(1);
      runs_before_.push_back(uint32_t(firsts_.size()));
      firsts_.push_back(node);
    } else if (node != last_ + 1 || last_ == INT32_MAX) {
      starts_.back() |= uint64_t(1) << offset;
      firsts_.push_back(node);
    }
    last_ = node;
    ++size_;
  }

  int32_t operator[](std::size_t i) const {
    const std::size_t block = i / kBlock, offset = i % kBlock;
    // The runs begun in the block up to element i; the last is i's.
    const uint64_t begun = starts_[block] & (~uint64_t(0) >> (kBlock - 1 - offset));
    const std::size_t run = runs_before_[block] + std::size_t(std::popcount(begun)) - 1;
    const std::size_t run_offset = offset - std::size_t(63 - std::countl_zero(begun));
    return firsts_[run] + int32_t(run_offset);
  }

  // The first position at or after `from` that holds `node`; size() when none.
  std::size_t Find(int32_t node, std::size_t from = 0) const {
    for (std::size_t i = from; i < size_; ++i) {
      if ((*this)[i] == node) return i;
    }
    return size_;
  }

 private:
  static constexpr std::size_t kBlock = 64;
  std::vector<uint64_t> starts_;       // per block: bit k set when element k starts a run
  std::vector<uint32_t> runs_before_;  // per block: runs started in the blocks before
  std::vector<int32_t> firsts_;        // per run: its first node
  int32_t last_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zem::btree
