#include "platform/btree/header_survey.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/header.h"
#include "platform/btree/node.h"
#include "platform/os/file_io.h"

namespace zem::btree {
namespace {

constexpr uint32_t kForeignWord = 0x01020304;  // kByteOrderWord as read from a foreign file
constexpr uint32_t kSampleNodes = 256;         // nodes read to confirm a plausible region
constexpr uint32_t kBatchNodes = 256;          // nodes read at once by the full survey

// What the sound nodes of one byte order tell about the file.
struct OrderStats {
  uint32_t votes = 0;
  int32_t highest_record = 0;  // highest record number of a record entry
  int32_t records = 0;         // record entries that end their record
  uint16_t top_level = 0;      // highest level of a node
  uint32_t top_node = kNoNode;
  uint32_t at_top_level = 0;  // nodes of that level
};

uint32_t InOrder(uint32_t v, bool swap) { return swap ? Swap32(v) : v; }
uint16_t InOrder(uint16_t v, bool swap) { return swap ? Swap16(v) : v; }

// Counts what a node that passed its checksum in one order holds.
void NoteSoundNode(const uint8_t* image, uint32_t n, bool swap, OrderStats* stats) {
  ++stats->votes;
  const uint16_t level = InOrder(NodeLevel(image), swap);
  if (level == kLevelFree) return;
  if (level > stats->top_level || stats->top_node == kNoNode) {
    if (level != stats->top_level || stats->top_node == kNoNode) stats->at_top_level = 0;
    stats->top_level = level;
    stats->top_node = n;
  }
  if (level == stats->top_level) ++stats->at_top_level;
  if (level != 0) return;
  for (std::size_t at = kNodeKeyArea; at < kNodeSize && image[at] != 0;) {
    const uint8_t* e = image + at;
    const std::size_t size = std::size_t(e[kEntryLength]) + 1;
    if (size < kEntryKey || at + size > kNodeSize) break;
    if (e[kEntryKeyNumber] == kKeyRecords) {
      const int32_t record = int32_t(InOrder(Load32(e + kEntryRecord), swap));
      stats->highest_record = std::max(stats->highest_record, record);
      if ((e[kEntryFlags] & kFlagLast) != 0) ++stats->records;
    }
    at += size;
  }
}

// Reads nodes [first, first + count) into `buffer`; the nodes read whole.
uint32_t ReadNodes(int fd, uint32_t first, uint32_t count, uint8_t* buffer) {
  std::size_t got = 0;
  if (!os::ReadAt(fd, buffer, std::size_t(count) * kNodeSize, NodeOffset(first), &got)) return 0;
  return uint32_t(got / kNodeSize);
}

// Lets node n vote: stats[0] for the native order, stats[1] for the other.
void Vote(const uint8_t* image, uint32_t n, std::array<OrderStats, 2>* stats) {
  const bool native = NodeChecksumOk(image, kByteOrderWord);
  const bool foreign = NodeChecksumOk(image, kForeignWord);
  if (native != foreign) NoteSoundNode(image, n, foreign, &(*stats)[foreign ? 1 : 0]);
}

// The plausibility of the region's values, read in the order of its word.
struct RegionCheck {
  bool magic = false;
  bool word = false;  // the word is one of the two valid values
  bool version = false;
  bool counts = false;  // node count, root, height, free list, custom length
  bool signature = false;
  bool signature_zero = false;
  bool key_types_zero = true;

  bool plausible() const { return magic && word && version && counts && signature; }
};

RegionCheck CheckRegion(const uint8_t* region, uint32_t nodes_on_disk) {
  RegionCheck c;
  c.magic = HasMagic(region);
  const uint32_t word = Load32(region + kHdrByteOrder);
  c.word = word == kByteOrderWord || word == kForeignWord;
  const HeaderFields f = DecodeHeader(region);
  c.version = f.engine_version == kEngineVersion;
  const uint32_t nodes = std::max(f.node_count, nodes_on_disk);
  c.counts = f.node_count >= 1 && f.root < nodes && f.height >= 1 && f.height <= kMaxTreeHeight &&
             f.free_count <= f.node_count && (f.free_head == kNoNode || f.free_head < nodes) &&
             f.custom_length >= 0 && f.custom_length <= int32_t(kCustomHeaderSize) &&
             f.next_record >= 1 && f.record_count >= 0;
  const uint8_t* signature = region + kHdrCustom + kCustomSignature;
  c.signature_zero = std::all_of(signature, signature + 6, [](uint8_t b) { return b == 0; });
  c.signature = !c.signature_zero;  // a wholly other value is another version, not damage
  for (int k = 1; k <= kHeaderKeyTypeCount; ++k) {
    if (region[kHdrKeyTypes + std::size_t(k)] != 0) c.key_types_zero = false;
  }
  return c;
}

// Sample votes: every node of a small file, else kSampleNodes spread evenly.
std::array<OrderStats, 2> SampleVotes(int fd, uint32_t nodes_on_disk) {
  std::array<OrderStats, 2> stats;
  uint8_t image[kNodeSize];
  const uint32_t count = std::min(nodes_on_disk, kSampleNodes);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = uint32_t(uint64_t(i) * nodes_on_disk / count);
    if (ReadNodes(fd, n, 1, image) == 1) Vote(image, n, &stats);
  }
  return stats;
}

// Every node votes and tells what it holds.
int SurveyAllNodes(int fd, uint32_t nodes_on_disk, std::array<OrderStats, 2>* stats) {
  *stats = {};
  std::vector<uint8_t> batch(std::size_t(kBatchNodes) * kNodeSize);
  for (uint32_t first = 0; first < nodes_on_disk; first += kBatchNodes) {
    const uint32_t want = std::min(kBatchNodes, nodes_on_disk - first);
    std::size_t got = 0;
    if (!os::ReadAt(fd, batch.data(), std::size_t(want) * kNodeSize, NodeOffset(first), &got)) {
      return kErrIo;
    }
    for (uint32_t i = 0; i < got / kNodeSize; ++i) {
      Vote(batch.data() + std::size_t(i) * kNodeSize, first + i, stats);
    }
  }
  return kOk;
}

const char* OrderName(uint32_t word) {
  const bool little = (std::endian::native == std::endian::little) == IsNativeOrder(word);
  return little ? "little-endian" : "big-endian";
}

// Writes the values of an untrusted region again, in the voted order, and
// says what it changed.
void RestoreRegion(const RegionCheck& check, const OrderStats& sound, uint32_t word,
                   uint32_t nodes_on_disk, HeaderSurvey* out) {
  uint8_t* region = out->region.data();
  const bool swap = !IsNativeOrder(word);
  auto put32 = [&](std::size_t at, uint32_t v) { Store32(region + at, InOrder(v, swap)); };
  auto put16 = [&](std::size_t at, uint16_t v) { Store16(region + at, InOrder(v, swap)); };
  auto note = [&](std::string line) { out->restored.push_back(std::move(line)); };

  if (!check.magic) {
    std::memcpy(region + kHdrMagic, kMagic, sizeof(kMagic));
    note("magic restored");
  }
  if (Load32(region + kHdrByteOrder) != word) {
    Store32(region + kHdrByteOrder, word);
    note(std::string("byte order restored: ") + OrderName(word) + ", by the checksums of " +
         std::to_string(out->nodes_voting) + " nodes (" + std::to_string(out->nodes_against) +
         " against)");
  }
  HeaderFields f = DecodeHeader(region);  // now in the voted order
  if (f.engine_version != kEngineVersion) {
    put32(kHdrEngineVersion, kEngineVersion);
    note("engine format version restored: " + std::to_string(kEngineVersion));
  }
  if (f.node_count == 0 || f.node_count > nodes_on_disk) {
    f.node_count = nodes_on_disk;
    put32(kHdrNodeCount, f.node_count);
    note("node count restored: " + std::to_string(f.node_count));
  }
  if (f.root >= f.node_count || f.height < 1 || f.height > kMaxTreeHeight) {
    const bool known = sound.top_node != kNoNode && sound.at_top_level == 1;
    put32(kHdrRootNode, known ? sound.top_node : kNoNode);
    put16(kHdrTreeHeight, known ? uint16_t(sound.top_level + 1) : uint16_t(1));
    note(known ? "root node restored: " + std::to_string(sound.top_node) + ", height " +
                     std::to_string(sound.top_level + 1)
               : std::string("root node not found: the tree is rebuilt from the leaves alone"));
  }
  if (f.free_count > f.node_count || (f.free_head != kNoNode && f.free_head >= f.node_count)) {
    put32(kHdrFreeHead, kNoNode);
    put32(kHdrFreeCount, 0);
    note("free list emptied");
  }
  if (f.next_record < 1 || f.next_record <= sound.highest_record) {
    put32(kHdrNextRecord, uint32_t(sound.highest_record + 1));
    note("next record number restored: " + std::to_string(sound.highest_record + 1));
  }
  if (f.record_count < 0 || (f.record_count == 0 && sound.records > 0)) {
    put32(kHdrRecordCount, uint32_t(sound.records));
    note("record count restored: " + std::to_string(sound.records));
  }
  if (check.signature_zero) {
    StoreLE32(region + kHdrCustom + kCustomSignature, kCustomSignatureValue);
    StoreLE16(region + kHdrCustom + kCustomVersion, kCustomVersionValue);
    note("custom header signature and version restored");
  }
  if (f.custom_length < 0 || f.custom_length > int32_t(kCustomHeaderSize) ||
      (check.signature_zero && f.custom_length < int32_t(kCustomHeaderSize))) {
    put32(kHdrCustomLength, uint32_t(kCustomHeaderSize));
    note("custom header length restored: " + std::to_string(kCustomHeaderSize));
  }
}

}  // namespace

int SurveyHeader(const std::string& path, HeaderSurvey* out) {
  *out = HeaderSurvey{};
  const int fd = os::OpenFile(path, O_RDONLY);
  if (fd < 0) return errno == ENOENT ? kErrNoFile : kErrIo;
  struct Closer {
    int fd;
    ~Closer() { os::CloseFile(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kErrIo;
  const uint64_t nodes = NodesInFileOfSize(uint64_t(st.st_size));
  const uint32_t nodes_on_disk = uint32_t(std::min<uint64_t>(nodes, kNoNode - 1));

  out->region.assign(kHeaderRegionSize, 0);
  std::size_t got = 0;
  if (!os::ReadAt(fd, out->region.data(), kHeaderRegionSize, 0, &got)) return kErrIo;
  const RegionCheck check = CheckRegion(out->region.data(), nodes_on_disk);
  out->key_types_lost = check.key_types_zero;
  const uint32_t stored_word = Load32(out->region.data() + kHdrByteOrder);

  std::array<OrderStats, 2> stats = SampleVotes(fd, nodes_on_disk);
  auto voted = [&] {
    // The word breaks a tie; a word that is neither value counts as native.
    const bool word_foreign = stored_word == kForeignWord;
    if (stats[0].votes != stats[1].votes) return stats[1].votes > stats[0].votes;
    return word_foreign;
  };
  if (check.plausible() && voted() == (stored_word == kForeignWord)) {
    out->byte_order = stored_word;
    out->nodes_voting = stats[0].votes + stats[1].votes;
    out->nodes_against = stats[stored_word == kForeignWord ? 0 : 1].votes;
    return kOk;
  }
  // The region cannot be trusted as it is: every node is read.
  if (const int rc = SurveyAllNodes(fd, nodes_on_disk, &stats); rc != kOk) return rc;
  const bool foreign = voted();
  out->byte_order = foreign ? kForeignWord : kByteOrderWord;
  out->nodes_voting = stats[0].votes + stats[1].votes;
  out->nodes_against = stats[foreign ? 0 : 1].votes;
  if (out->nodes_voting == 0) {
    // No node to vote: only a region that names itself a database is one.
    if (!check.magic || !check.word) return kErrNotDatabase;
    out->byte_order = stored_word;
    return kOk;
  }
  RestoreRegion(check, stats[foreign ? 1 : 0], out->byte_order, nodes_on_disk, out);
  return kOk;
}

}  // namespace zem::btree
