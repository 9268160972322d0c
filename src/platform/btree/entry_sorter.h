// Key entries collected in any order and handed back in key order, in
// bounded memory: when the entries held pass half the memory budget they are
// sorted (by radix, most significant byte first) and spilled as a run to an
// unnamed temporary file in a given folder (it vanishes with the process,
// also when the process is killed) on a second thread, while the other half
// fills; the runs are merged at the end.
//
// Used to fill a new file: entries that arrive in key order go in at the
// right edge of the tree, which packs every node full and touches each node
// once, where entries in random order would cost a tree search each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/btree/node.h"

namespace zem::btree {

class EntrySorter {
 public:
  static constexpr std::size_t kDefaultMemory = std::size_t(16) << 20;

  // `folder` holds the spill file; `memory` bounds the entries held at once.
  EntrySorter(std::string folder, std::size_t memory = kDefaultMemory);
  ~EntrySorter();
  EntrySorter(const EntrySorter&) = delete;
  EntrySorter& operator=(const EntrySorter&) = delete;

  // Takes one entry. Returns 0, kErrKeyTooLong for an entry the tree would
  // refuse for its size, or the engine code of a failed spill.
  int Add(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length);
  // The same for an entry as BuildEntry lays it out (a stored entry in
  // native order): its bytes are taken as they are.
  int AddEntry(const uint8_t* entry);

  // The tag that the entries added from here on carry to a Drain that is
  // given a VersionPolicy: a rebuild tags each entry with the number of the
  // source node it was read from. 0 until set.
  void set_tag(uint32_t tag) { tag_ = tag; }

  // Hands every entry to `visit` in key order, an entry with the same
  // ordering key (key number, key, record, chunk) as one before it excepted:
  // that one is handed to `duplicate` instead, as an add of it would have
  // been refused. Among equal entries the one added first is kept. Stops at
  // the first non-zero result of `visit` and returns it; returns
  // kErrCancelled when `keep_going` answers false (asked every few thousand
  // entries). The sorter is empty afterwards.
  using EntryVisitor = std::function<int(const uint8_t* entry)>;
  int Drain(const EntryVisitor& visit, const EntryVisitor& duplicate,
            const std::function<bool()>& keep_going);

  // Versions of one record: the entries with the same key number, key and
  // record number, which differ in the chunk alone. Two of them with the same
  // chunk and the same bytes are one entry found twice; with different bytes
  // (flags or data) they are two versions, and the record's versions
  // conflict. The policy settles a conflict as a whole, so that no record is
  // built from chunks of two versions.
  struct VersionConflict {
    const uint8_t* entry = nullptr;  // the first entry of the record (key number, key, record)
    uint32_t kept = 0;               // the tag of the version kept
    uint32_t other = 0;              // the tag of a version left out
    // Every entry tagged `other` of the record, back to back in chunk order:
    // the version left out as far as that tag holds it.
    std::vector<uint8_t> other_entries;
  };
  struct VersionPolicy {
    // Picks the version to keep, given the first entry whose versions differ
    // and the tags of its versions in the order added. A tag not among them
    // keeps the first.
    std::function<uint32_t(const uint8_t* entry, const std::vector<uint32_t>& tags)> choose;
    // Told of each tag whose version differs from the kept one, before the
    // record's entries are handed on; a non-zero result stops the drain.
    std::function<int(const VersionConflict&)> conflict;
  };
  // The same, with conflicts settled by `versions`: of a conflicting record,
  // every chunk the kept version holds is taken from it, the chunks it does
  // not hold from the first version that does, and none after the kept
  // version's last chunk; every entry not taken goes to `duplicate`. A record
  // without a conflict is handled as above.
  int Drain(const EntryVisitor& visit, const EntryVisitor& duplicate,
            const std::function<bool()>& keep_going, const VersionPolicy& versions);

  std::size_t size() const { return count_; }

 private:
  struct Run;
  struct Slot;
  struct Head;
  class Record;
  class LastHanded;
  // Holds a built entry of `size` bytes, spilling first when it does not fit.
  int Hold(const EntryKey& key, const uint8_t* entry, int size);
  // Hands the held entries to the spiller (after the previous spill ended).
  int Spill();
  // Waits for the spiller; the result of its last spill.
  int JoinSpiller();
  // Sorts `slots` and writes their entries as a run; empties both.
  int WriteRun(std::vector<uint8_t>& arena, std::vector<Slot>& slots);
  static void SortRun(const std::vector<uint8_t>& arena, std::vector<Slot>& slots);
  // Drops every entry and the spill file.
  void Clear();
  // Both Drains: ends the spills, sorts the held entries, merges, and
  // leaves the sorter empty whatever the result.
  int DrainAll(const EntryVisitor& visit, const EntryVisitor& duplicate,
               const std::function<bool()>& keep_going, const VersionPolicy* versions);
  // Merges the spilled runs and the sorted held entries into one stream in
  // key order, handing each entry on as the Drains describe.
  int Merge(const EntryVisitor& visit, const EntryVisitor& duplicate,
            const std::function<bool()>& keep_going, const VersionPolicy* versions);

  std::string folder_;
  std::size_t memory_;
  std::vector<uint8_t> arena_;  // held entries, back to back
  // An entry's ordering key as a 192-bit number (three words, most
  // significant first): key number, the first 17 key bytes zero-padded, the
  // key length, the record number and the chunk. It orders exactly as
  // CompareKeys for keys of up to 17 bytes; a longer key stores only its
  // first 17 bytes (length field 18, record and chunk zero), and two such
  // that tie are compared in full.
  struct SortKey {
    static constexpr int kWhole = 17;    // key bytes held
    static constexpr int kPartial = 18;  // the length field of a longer key
    uint64_t word[3];
    // Put together in registers, inline: bytes stored one by one (or words
    // stored apart) and read back whole would stall each read on the stores.
    static SortKey Of(const EntryKey& key) {
      uint64_t w0 = uint64_t(key.key_number) << 56, w1 = 0, w2 = 0;
      const int whole = key.key_length < kWhole ? key.key_length : kWhole;
      for (int i = 0; i < whole; ++i) {
        const int at = i + 1;  // the key's bytes follow the key number
        const uint64_t byte = uint64_t(key.key[i]) << (56 - 8 * (at & 7));
        if (at < 8) {
          w0 |= byte;
        } else if (at < 16) {
          w1 |= byte;
        } else {
          w2 |= byte;
        }
      }
      if (key.key_length > kWhole) {
        w2 |= uint64_t(kPartial) << 40;
      } else {
        // The record number is signed: its sign bit flipped, it orders as unsigned.
        w2 |= uint64_t(key.key_length) << 40 | uint64_t(uint32_t(key.record) ^ 0x80000000u) << 8 |
              uint64_t(key.chunk);
      }
      return SortKey{{w0, w1, w2}};
    }
    // Equal sort keys that are whole mean equal ordering keys.
    bool whole() const { return ((word[2] >> 40) & 0xFF) != uint64_t(kPartial); }
    friend bool operator==(const SortKey&, const SortKey&) = default;
    friend bool operator<(const SortKey& a, const SortKey& b) {
      if (a.word[0] != b.word[0]) return a.word[0] < b.word[0];
      if (a.word[1] != b.word[1]) return a.word[1] < b.word[1];
      return a.word[2] < b.word[2];
    }
  };
  // Orders two entries by their sort keys first; -1, 0 or 1.
  static int Compare(const SortKey& a, const uint8_t* entry_a, const SortKey& b,
                     const uint8_t* entry_b);

  // A held entry: its sort key, where it starts in the arena, and its tag
  // (in what would otherwise be padding: a slot is 32 bytes either way).
  // Spilled runs keep the tag as 4 bytes before each entry.
  struct Slot {
    SortKey key;
    uint32_t offset;
    uint32_t tag;
  };
  static_assert(sizeof(Slot) == 32);
  // Sorts n slots by (sort key, offset), looking at sort key bytes from `d` on.
  static void SortSlots(Slot* first, std::size_t n, int d);
  std::vector<Slot> offsets_;  // one per held entry, in the order added
  // The pair a spill sorts and writes on the spiller thread; while that
  // runs, it alone touches them, runs_, spill_fd_ and spill_size_.
  std::vector<uint8_t> spilling_arena_;
  std::vector<Slot> spilling_offsets_;
  std::thread spiller_;
  int spill_rc_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;  // spilled runs, in the order made
  int spill_fd_ = -1;
  uint64_t spill_size_ = 0;
  std::size_t count_ = 0;
  uint32_t tag_ = 0;
};

}  // namespace zem::btree
