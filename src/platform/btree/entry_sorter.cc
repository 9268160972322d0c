#include "platform/btree/entry_sorter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>
#include <string>
#include <system_error>
#include <thread>

#include "platform/btree/error_codes.h"
#include "platform/os/file_io.h"

namespace zem::btree {
namespace {

constexpr std::size_t kRunBuffer = std::size_t(64) << 10;
// A merge of many runs reads each through a smaller buffer, so that the
// buffers together stay within this (down to kMinRunBuffer each: an entry
// and its tag fit many times over).
constexpr std::size_t kMergeBuffers = std::size_t(8) << 20;
constexpr std::size_t kMinRunBuffer = std::size_t(4) << 10;
constexpr std::size_t kTagSize = 4;  // before each entry of a spilled run
constexpr std::size_t kPollEvery = 4096;

int IoError() { return errno == ENOSPC || errno == EDQUOT ? kErrDiskFull : kErrIo; }

}  // namespace

// One sorted run in the spill file, read back through a small buffer: each
// entry behind its 4-byte tag.
struct EntrySorter::Run {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::vector<uint8_t> buffer;
  std::size_t at = 0;      // the current tag and entry in `buffer`
  std::size_t filled = 0;  // bytes of `buffer` in use

  bool Whole() const {
    return at + kTagSize < filled && at + kTagSize + EntrySize(&buffer[at + kTagSize]) <= filled;
  }
  // Makes the current entry whole in the buffer; false at the run's end.
  // *rc receives a read failure.
  bool Fill(int fd, int* rc) {
    if (Whole()) return true;
    std::size_t left = filled - at;
    std::copy(buffer.begin() + long(at), buffer.begin() + long(filled), buffer.begin());
    at = 0;
    filled = left;
    while (begin < end && filled < buffer.size()) {
      std::size_t want = std::min<uint64_t>(buffer.size() - filled, end - begin);
      std::size_t n = 0;
      if (!os::ReadAt(fd, buffer.data() + filled, want, begin, &n) || n == 0) {
        *rc = kErrIo;
        return false;
      }
      filled += n;
      begin += uint64_t(n);
    }
    return Whole();
  }
  const uint8_t* entry() const { return &buffer[at + kTagSize]; }
  uint32_t tag() const { return Load32(&buffer[at]); }
  void Pop() { at += kTagSize + std::size_t(EntrySize(entry())); }
};

// The entries of one record (the same key number, key and record number) as
// the drain meets them: chunk by chunk, the versions of a chunk in the order
// added. Copied, since a run's buffer moves on.
class EntrySorter::Record {
 public:
  Record() {
    bytes_.reserve(std::size_t(4) << 10);
    members_.reserve(64);
  }
  bool empty() const { return members_.empty(); }

  // True when the entry `e` with sort key `key` belongs to this record.
  bool Holds(const SortKey& key, const uint8_t* e) const {
    // The last byte of the sort key is the chunk.
    if (key.word[0] != key_.word[0] || key.word[1] != key_.word[1] ||
        (key.word[2] >> 8) != (key_.word[2] >> 8)) {
      return false;
    }
    if (key_.whole()) return true;
    EntryKey a = KeyOfEntry(entry(0));
    EntryKey b = KeyOfEntry(e);
    a.chunk = b.chunk = 0;
    return CompareKeys(a, b) == 0;
  }

  void Add(const SortKey& key, const uint8_t* e, uint32_t tag) {
    if (members_.empty()) key_ = key;
    members_.push_back(Member{tag, uint32_t(bytes_.size())});
    bytes_.insert(bytes_.end(), e, e + EntrySize(e));
  }

  // Hands the record's entries on (VersionPolicy in entry_sorter.h) and
  // empties it.
  int Settle(const EntryVisitor& visit, const EntryVisitor& duplicate,
             const VersionPolicy& versions) {
    int rc = Hand(visit, duplicate, versions);
    members_.clear();
    bytes_.clear();
    return rc;
  }

 private:
  struct Member {
    uint32_t tag;
    uint32_t offset;
  };

  const uint8_t* entry(std::size_t i) const { return bytes_.data() + members_[i].offset; }
  int chunk(std::size_t i) const { return entry(i)[kEntryFlags] & kChunkMask; }
  bool Same(std::size_t i, std::size_t j) const {
    const uint8_t* a = entry(i);
    const uint8_t* b = entry(j);
    return a[kEntryLength] == b[kEntryLength] && std::memcmp(a, b, std::size_t(EntrySize(a))) == 0;
  }
  // The end of the chunk that starts at member `begin`.
  std::size_t ChunkEnd(std::size_t begin) const {
    std::size_t end = begin + 1;
    while (end < members_.size() && chunk(end) == chunk(begin)) ++end;
    return end;
  }
  int Drop(const EntryVisitor& duplicate, std::size_t i) const {
    return duplicate ? duplicate(entry(i)) : kOk;
  }

  int Hand(const EntryVisitor& visit, const EntryVisitor& duplicate,
           const VersionPolicy& versions) const {
    const std::size_t n = members_.size();
    if (n == 1) return visit(entry(0));
    const std::size_t differ = FirstDiffering();
    if (differ == n) return HandOneVersion(visit, duplicate);
    const uint32_t kept = ChooseKept(differ, versions);
    std::vector<bool> take(n, false);
    std::vector<uint32_t> differing;  // tags other than `kept` whose version is not what is taken
    Pick(kept, &take, &differing);
    if (versions.conflict) {
      for (uint32_t other : differing) {
        if (const int rc = versions.conflict(Conflict(kept, other)); rc != kOk) return rc;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const int rc = take[i] ? visit(entry(i)) : Drop(duplicate, i);
      if (rc != kOk) return rc;
    }
    return kOk;
  }

  // The first member of the first chunk whose versions differ; the member
  // count when there is none.
  std::size_t FirstDiffering() const {
    const std::size_t n = members_.size();
    for (std::size_t begin = 0; begin < n;) {
      const std::size_t end = ChunkEnd(begin);
      for (std::size_t i = begin + 1; i < end; ++i) {
        if (!Same(i, begin)) return begin;
      }
      begin = end;
    }
    return n;
  }

  // One version, some entries found more than once: the first of each chunk
  // goes in.
  int HandOneVersion(const EntryVisitor& visit, const EntryVisitor& duplicate) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const int rc = i > 0 && chunk(i) == chunk(i - 1) ? Drop(duplicate, i) : visit(entry(i));
      if (rc != kOk) return rc;
    }
    return kOk;
  }

  // The tag of the version kept, as the policy picks it among the versions
  // of the chunk at member `differ`; the first of them when it picks none.
  uint32_t ChooseKept(std::size_t differ, const VersionPolicy& versions) const {
    std::vector<uint32_t> tags;
    for (std::size_t i = differ, end = ChunkEnd(differ); i < end; ++i) {
      if (std::find(tags.begin(), tags.end(), members_[i].tag) == tags.end())
        tags.push_back(members_[i].tag);
    }
    uint32_t kept = versions.choose ? versions.choose(entry(differ), tags) : tags.front();
    if (std::find(tags.begin(), tags.end(), kept) == tags.end()) kept = tags.front();
    return kept;
  }

  // Each chunk from the kept version where it holds the chunk, else from the
  // first version that does; nothing after the kept version's last. Marks
  // the members taken in *take and lists in *differing the tags other than
  // `kept` that hold something else than what is taken.
  void Pick(uint32_t kept, std::vector<bool>* take, std::vector<uint32_t>* differing) const {
    const std::size_t n = members_.size();
    bool ended = false;
    for (std::size_t begin = 0; begin < n;) {
      const std::size_t end = ChunkEnd(begin);
      std::size_t pick = n;
      if (!ended) {
        pick = begin;
        for (std::size_t i = begin; i < end; ++i) {
          if (members_[i].tag == kept) {
            pick = i;
            break;
          }
        }
        (*take)[pick] = true;
        ended = members_[pick].tag == kept && (entry(pick)[kEntryFlags] & kFlagLast) != 0;
      }
      for (std::size_t i = begin; i < end; ++i) {
        const uint32_t tag = members_[i].tag;
        if (i == pick || tag == kept || (pick != n && Same(i, pick))) continue;
        if (std::find(differing->begin(), differing->end(), tag) == differing->end())
          differing->push_back(tag);
      }
      begin = end;
    }
  }

  // The conflict between the kept version and the one tagged `other`.
  VersionConflict Conflict(uint32_t kept, uint32_t other) const {
    VersionConflict c;
    c.entry = entry(0);
    c.kept = kept;
    c.other = other;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].tag != other) continue;
      const uint8_t* e = entry(i);
      c.other_entries.insert(c.other_entries.end(), e, e + EntrySize(e));
    }
    return c;
  }

  SortKey key_{};  // of the first entry
  std::vector<uint8_t> bytes_;
  std::vector<Member> members_;
};

int EntrySorter::Compare(const SortKey& a, const uint8_t* entry_a, const SortKey& b,
                         const uint8_t* entry_b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return a.whole() ? 0 : CompareKeys(KeyOfEntry(entry_a), KeyOfEntry(entry_b));
}

EntrySorter::EntrySorter(std::string folder, std::size_t memory)
    : folder_(std::move(folder)), memory_(std::max<std::size_t>(memory, kRunBuffer)) {}

EntrySorter::~EntrySorter() {
  JoinSpiller();
  if (spill_fd_ >= 0) os::CloseFile(spill_fd_);
}

int EntrySorter::Add(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length) {
  if (key.key_length > kMaxKeyLength) return kErrKeyTooLong;
  uint8_t entry[kEntryBuffer];
  int size = BuildEntry(entry, key, flags, data, data_length);
  if (size < 0) return kErrKeyTooLong;
  return Hold(key, entry, size);
}

int EntrySorter::AddEntry(const uint8_t* entry) {
  const EntryKey key = KeyOfEntry(entry);
  const int data_length = EntryDataLength(entry);
  if (key.key_length > kMaxKeyLength || data_length < 0 ||
      key.key_length + data_length > kMaxKeyPlusData)
    return kErrKeyTooLong;
  return Hold(key, entry, EntrySize(entry));
}

int EntrySorter::Hold(const EntryKey& key, const uint8_t* entry, int size) {
  // The entries and their slots share the budget of one buffer pair: half
  // the memory, the other half being the pair a spill sorts and writes.
  const std::size_t budget = memory_ / 2;
  if (arena_.size() + std::size_t(size) + (offsets_.size() + 1) * sizeof(Slot) > budget) {
    int rc = Spill();
    if (rc != kOk) return rc;
  }
  // Reserved once (pages are touched only as they fill): growing by copies
  // would hold two of each at a time.
  if (arena_.capacity() < budget) {
    arena_.reserve(budget);
    offsets_.reserve(budget / (sizeof(Slot) + kEntryKey));
  }
  offsets_.push_back(Slot{SortKey::Of(key), uint32_t(arena_.size()), tag_});
  arena_.insert(arena_.end(), entry, entry + size);
  ++count_;
  return kOk;
}

namespace {

// Byte `d` (0 = most significant) of a 192-bit sort key.
template <typename Key>
inline unsigned KeyByte(const Key& key, int d) {
  return unsigned(key.word[d >> 3] >> (56 - 8 * (d & 7))) & 0xFF;
}

}  // namespace

void EntrySorter::SortSlots(Slot* first, std::size_t n, int d) {
  // Most significant byte first, in place: the slots are dealt into 256
  // buckets by byte d, then each bucket is sorted by the bytes after it.
  // Few slots, or keys equal to the last byte, are finished by comparison
  // (key, then arena offset: among equal keys the entry added first).
  constexpr std::size_t kFewSlots = 32;
  while (n > kFewSlots && d < int(sizeof(SortKey))) {
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[KeyByte(first[i].key, d)];
    if (count[KeyByte(first[0].key, d)] == n) {
      ++d;  // one bucket: a shared byte, as the key number mostly is
      continue;
    }
    std::size_t next[256];
    std::size_t end[256];
    for (std::size_t b = 0, at = 0; b < 256; ++b) {
      next[b] = at;
      at += count[b];
      end[b] = at;
    }
    for (std::size_t b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        Slot slot = first[next[b]];
        for (unsigned to = KeyByte(slot.key, d); to != b; to = KeyByte(slot.key, d))
          std::swap(slot, first[next[to]++]);
        first[next[b]++] = slot;
      }
    }
    for (std::size_t b = 0, at = 0; b < 256; at += count[b], ++b) {
      if (count[b] > 1) SortSlots(first + at, count[b], d + 1);
    }
    return;
  }
  std::sort(first, first + n, [](const Slot& a, const Slot& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.offset < b.offset;
  });
}

void EntrySorter::SortRun(const std::vector<uint8_t>& arena, std::vector<Slot>& slots) {
  // By sort key and arena offset alone, which never looks at the entries;
  // then each run of equal sort keys of long keys again in full. Among equal
  // keys the entry added first (the lower offset) stays first.
  // Entries that came in order (a copy's chunks, in rising record numbers)
  // are left as they are.
  const bool in_order =
      std::is_sorted(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
        return a.key < b.key || (a.key == b.key && a.offset < b.offset);
      });
  if (!in_order) SortSlots(slots.data(), slots.size(), 0);
  const uint8_t* base = arena.data();
  for (auto first = slots.begin(); first != slots.end();) {
    auto last = first + 1;
    while (last != slots.end() && last->key == first->key) ++last;
    if (last - first > 1 && !first->key.whole()) {
      std::stable_sort(first, last, [base](const Slot& a, const Slot& b) {
        return CompareKeys(KeyOfEntry(base + a.offset), KeyOfEntry(base + b.offset)) < 0;
      });
    }
    first = last;
  }
}

int EntrySorter::Spill() {
  if (offsets_.empty()) return kOk;
  if (int rc = JoinSpiller(); rc != kOk) return rc;
  if (spill_fd_ < 0) {
    spill_fd_ = os::OpenUnnamedFile(folder_.empty() ? "." : folder_, ".sort-");
    if (spill_fd_ < 0) return IoError();
  }
  // The full buffers are sorted and written on a second thread while the
  // other pair fills.
  std::swap(arena_, spilling_arena_);
  std::swap(offsets_, spilling_offsets_);
  arena_.clear();
  offsets_.clear();
  try {
    spiller_ = std::thread([this] { spill_rc_ = WriteRun(spilling_arena_, spilling_offsets_); });
  } catch (const std::system_error&) {
    return WriteRun(spilling_arena_, spilling_offsets_);  // no thread to be had: here
  }
  return kOk;
}

int EntrySorter::JoinSpiller() {
  if (spiller_.joinable()) spiller_.join();
  const int rc = spill_rc_;
  spill_rc_ = kOk;
  return rc;
}

int EntrySorter::WriteRun(std::vector<uint8_t>& arena, std::vector<Slot>& slots) {
  try {
    SortRun(arena, slots);
    auto run = std::make_unique<Run>();
    run->begin = spill_size_;
    // Filled to kRunBuffer and written; room for one more tag and entry.
    std::vector<uint8_t> out(kRunBuffer + kTagSize + kEntryBuffer);
    std::size_t used = 0;
    for (const Slot& slot : slots) {
      const uint8_t* e = arena.data() + slot.offset;
      const std::size_t size = std::size_t(EntrySize(e));
      Store32(out.data() + used, slot.tag);
      std::memcpy(out.data() + used + kTagSize, e, size);
      used += kTagSize + size;
      if (used >= kRunBuffer) {
        if (!os::WriteAt(spill_fd_, out.data(), used, spill_size_)) return IoError();
        spill_size_ += used;
        used = 0;
      }
    }
    if (!os::WriteAt(spill_fd_, out.data(), used, spill_size_)) return IoError();
    spill_size_ += used;
    run->end = spill_size_;
    runs_.push_back(std::move(run));
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  arena.clear();
  slots.clear();
  return kOk;
}

int EntrySorter::Drain(const EntryVisitor& visit, const EntryVisitor& duplicate,
                       const std::function<bool()>& keep_going) {
  return DrainAll(visit, duplicate, keep_going, nullptr);
}

int EntrySorter::Drain(const EntryVisitor& visit, const EntryVisitor& duplicate,
                       const std::function<bool()>& keep_going, const VersionPolicy& versions) {
  return DrainAll(visit, duplicate, keep_going, &versions);
}

int EntrySorter::DrainAll(const EntryVisitor& visit, const EntryVisitor& duplicate,
                          const std::function<bool()>& keep_going, const VersionPolicy* versions) {
  int rc = JoinSpiller();
  if (rc == kOk) {
    spilling_arena_ = {};
    spilling_offsets_ = {};
    SortRun(arena_, offsets_);
    rc = Merge(visit, duplicate, keep_going, versions);
  }
  Clear();
  return rc;
}

// The entry at the front of one source of the merge. `source` is the index
// of a spilled run, or runs_.size() for the held entries.
struct EntrySorter::Head {
  SortKey key;
  const uint8_t* entry;
  std::size_t source;
  uint32_t tag;
};

// The last entry a drain without a version policy handed on, kept for the
// duplicate test: a copy, since a run's buffer moves on.
class EntrySorter::LastHanded {
 public:
  // True when `e`, with sort key `key`, has the ordering key of the last one.
  bool Repeats(const SortKey& key, const uint8_t* e) const {
    return valid_ && key == key_ &&
           (key.whole() || CompareKeys(KeyOfEntry(entry_), KeyOfEntry(e)) == 0);
  }
  void Keep(const SortKey& key, const uint8_t* e) {
    std::copy(e, e + EntrySize(e), entry_);
    key_ = key;
    valid_ = true;
  }

 private:
  uint8_t entry_[kEntryBuffer];
  SortKey key_{};
  bool valid_ = false;
};

int EntrySorter::Merge(const EntryVisitor& visit, const EntryVisitor& duplicate,
                       const std::function<bool()>& keep_going, const VersionPolicy* versions) {
  // Sources: the spilled runs in the order made, then the held entries; the
  // source index breaks ties, so the entry added first comes first.
  const std::size_t buffer =
      std::clamp(kMergeBuffers / std::max<std::size_t>(runs_.size(), 1), kMinRunBuffer, kRunBuffer);
  for (auto& run : runs_) run->buffer.resize(buffer);
  const std::size_t held = runs_.size();
  std::size_t held_at = 0;
  auto later = [](const Head& a, const Head& b) {
    int c = Compare(a.key, a.entry, b.key, b.entry);
    return c != 0 ? c > 0 : a.source > b.source;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  int rc = kOk;
  auto advance = [&](std::size_t source) {
    if (source == held) {
      if (held_at < offsets_.size()) {
        const Slot& slot = offsets_[held_at++];
        heads.push({slot.key, arena_.data() + slot.offset, held, slot.tag});
      }
      return;
    }
    Run& run = *runs_[source];
    if (run.Fill(spill_fd_, &rc))
      heads.push({SortKey::Of(KeyOfEntry(run.entry())), run.entry(), source, run.tag()});
  };
  for (std::size_t s = 0; s <= held; ++s) advance(s);

  // With a version policy, the entries of the current record, handed on
  // when the next record begins; else the last entry handed on.
  Record record;
  LastHanded last;
  std::size_t handled = 0;
  while (rc == kOk && !heads.empty()) {
    Head head = heads.top();
    heads.pop();
    if (++handled % kPollEvery == 0 && keep_going && !keep_going()) {
      rc = kErrCancelled;
      break;
    }
    const uint8_t* e = head.entry;
    if (versions != nullptr) {
      if (!record.empty() && !record.Holds(head.key, e))
        rc = record.Settle(visit, duplicate, *versions);
      if (rc == kOk) record.Add(head.key, e, head.tag);
    } else if (last.Repeats(head.key, e)) {
      rc = duplicate ? duplicate(e) : kOk;
    } else {
      last.Keep(head.key, e);
      rc = visit(e);
    }
    if (head.source != held) runs_[head.source]->Pop();
    if (rc == kOk) advance(head.source);
  }
  if (rc == kOk && versions != nullptr && !record.empty())
    rc = record.Settle(visit, duplicate, *versions);
  return rc;
}

void EntrySorter::Clear() {
  arena_ = {};
  offsets_ = {};
  spilling_arena_ = {};
  spilling_offsets_ = {};
  runs_.clear();
  if (spill_fd_ >= 0) os::CloseFile(spill_fd_);
  spill_fd_ = -1;
  spill_size_ = 0;
  count_ = 0;
}

}  // namespace zem::btree
