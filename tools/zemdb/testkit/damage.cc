/*
 * Damages a database file in a chosen, repeatable way by writing straight to its bytes. Damage()
 * first refuses options that do not fit the kind, then opens the file and hands it to a Damager,
 * whose Run() picks one method. The methods that change tree nodes pick their nodes, alter an
 * image in memory and put it back through Write(), which can renew the checksum and records the
 * node in the report. The other methods cut the file or overwrite one header field. All random
 * choices come from one generator seeded from the options, so the order of the draws is part of
 * the result.
 */
#include "tools/zemdb/testkit/damage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "tools/zemdb/rawfile/leaf_chain.h"
#include "tools/zemdb/rawfile/raw_file.h"
#include "tools/zemdb/testkit/rng.h"

namespace zem::zemdb {
namespace {

using namespace btree;

// DamageKinds(), FindDamageKind() and DamageKindName() all read this table. A new kind needs a row
// here, a case in Run() and a decision in TakesNode() and TakesValue(); without a row its name
// cannot be found and prints as "?".
constexpr DamageKindInfo kKinds[] = {
    {DamageKind::kFlipBytes, "flip-bytes"},         {DamageKind::kZeroNode, "zero-node"},
    {DamageKind::kInternalNodes, "internal-nodes"}, {DamageKind::kCorruptRoot, "corrupt-root"},
    {DamageKind::kScrambleLeaf, "scramble-leaf"},   {DamageKind::kBreakChain, "break-chain"},
    {DamageKind::kChainCycle, "chain-cycle"},       {DamageKind::kTruncate, "truncate"},
    {DamageKind::kRecordCount, "record-count"},     {DamageKind::kNextRecord, "next-record"},
};

constexpr int kDefaultFlips = 8;
constexpr std::size_t kListedNodes = 20;  // node numbers named in a description

// The kinds listed find their own target: internal nodes by a scan, the root through the header,
// the other two in the header itself. A kind not listed counts as taking a node.
bool TakesNode(DamageKind kind) {
  switch (kind) {
    case DamageKind::kInternalNodes:
    case DamageKind::kCorruptRoot:
    case DamageKind::kRecordCount:
    case DamageKind::kNextRecord:
      return false;
    default:
      return true;
  }
}

// The default is the reverse of the one in TakesNode(): a kind not listed here has its value
// refused.
bool TakesValue(DamageKind kind) {
  switch (kind) {
    case DamageKind::kFlipBytes:
    case DamageKind::kBreakChain:
    case DamageKind::kTruncate:
    case DamageKind::kRecordCount:
    case DamageKind::kNextRecord:
      return true;
    default:
      return false;
  }
}

// Carries out one request on an open file. Methods return kOk or an error code with *error set
// through Fail(), and set the description only once the damage is done.
class Damager {
 public:
  Damager(RawFile& file, const DamageOptions& options, DamageReport* report, std::string* error)
      : file_(file), options_(options), rng_(options.seed), report_(report), error_(error) {}

  int Run() {
    switch (options_.kind) {
      case DamageKind::kFlipBytes:
        return FlipBytes();
      case DamageKind::kZeroNode:
        return ZeroNode();
      case DamageKind::kInternalNodes:
        return InternalNodes();
      case DamageKind::kCorruptRoot:
        return CorruptRoot();
      case DamageKind::kScrambleLeaf:
        return ScrambleLeaf();
      case DamageKind::kBreakChain:
        return BreakChain();
      case DamageKind::kChainCycle:
        return ChainCycle();
      case DamageKind::kTruncate:
        return Truncate();
      case DamageKind::kRecordCount:
        return HeaderField(kHdrRecordCount, "record count");
      case DamageKind::kNextRecord:
        return HeaderField(kHdrNextRecord, "next record number");
    }
    // Reached only when the kind is none of the enumerators handled above.
    return kErrBadArgument;
  }

 private:
  // Hands rc back so that a caller can set the cause and return in one statement.
  int Fail(int rc, const std::string& cause) {
    *error_ = cause;
    return rc;
  }

  // Fills both the raw image, which the caller edits and writes back, and its decoded form for
  // checks. node->checksum_ok is not looked at, so a node whose checksum is already wrong can be
  // damaged again.
  int Read(uint32_t n, uint8_t* image, RawNode* node) {
    int rc = file_.ReadNode(n, image);
    if (rc != kOk) return Fail(rc, "node " + std::to_string(n) + ": " + ErrorText(rc));
    *node = DecodeRawNode(image, true);
    return kOk;
  }

  // With `seal` the checksum is made to fit the altered image, so that the damage has to be found
  // by its content. Without it the image goes out as it stands. All edits to the image must come
  // before this call.
  int Write(uint32_t n, uint8_t* image, bool seal) {
    if (seal) SealNode(image);
    int rc = file_.WriteAt(NodeOffset(n), image, kNodeSize);
    if (rc != kOk) return Fail(rc, "node " + std::to_string(n) + ": " + ErrorText(rc));
    // Added only after the write succeeded, so when a later node fails the report still names the
    // nodes already changed.
    report_->nodes.push_back(n);
    return kOk;
  }

  void Garbage(uint8_t* image) {
    // Each step stores eight bytes, so kNodeSize must be a multiple of 8 or the last store would
    // run past the image.
    for (std::size_t i = 0; i < kNodeSize; i += 8) Store64(image + i, rng_.Next());
  }

  // The node given by --node, or the first leaf (by node number) holding at
  // least `min_entries` entries and a valid checksum.
  int ChooseLeaf(int min_entries, uint32_t* n) {
    // A node given by the caller is checked for range only, and min_entries is ignored. Methods
    // that need a leaf must therefore test the level themselves after reading it.
    if (options_.node) {
      *n = *options_.node;
      if (*n >= file_.node_limit()) {
        return Fail(kErrNodeRange, "node " + std::to_string(*n) + " is past the last node (" +
                                       std::to_string(file_.node_limit()) + " nodes)");
      }
      return kOk;
    }
    uint8_t image[kNodeSize];
    for (uint32_t i = 0; i < file_.node_limit(); ++i) {
      // An unreadable node ends the search and is not reported as such: the caller gets
      // kErrNotFound.
      if (file_.ReadNode(i, image) != kOk) break;
      RawNode node = DecodeRawNode(image, true);
      // The checksum is tested along with the level and count, because those two fields mean
      // little in a node that is already damaged.
      if (node.checksum_ok && node.level == 0 && node.key_count >= min_entries) {
        *n = i;
        return kOk;
      }
    }
    return Fail(kErrNotFound,
                min_entries > 1 ? "no leaf with two or more entries" : "no leaf with entries");
  }

  int FlipBytes() {
    uint32_t n = 0;
    int rc = ChooseLeaf(1, &n);
    uint8_t image[kNodeSize];
    RawNode node;
    if (rc == kOk) rc = Read(n, image, &node);
    if (rc != kOk) return rc;
    // Falls back to the whole key area when `used` is zero or out of range, as in an empty or
    // damaged node. This also keeps span at 1 or more, which the clamp below needs.
    int span = node.used > 0 && node.used <= kNodeKeyAreaSize ? node.used : kNodeKeyAreaSize;
    // A request of 0 or less becomes 1 flip and one above span becomes span: with 300 bytes in
    // use, 1000 gives 300 flips.
    int flips = int(std::clamp<int64_t>(options_.value.value_or(kDefaultFlips), 1, span));
    // Distinct positions: a partial shuffle of the used key area.
    std::vector<int> positions(span);
    for (int i = 0; i < span; ++i) positions[i] = int(kNodeKeyArea) + i;
    // Step i picks among the positions not yet taken: with span 300 the first draw covers indexes
    // 0 to 299 and the second 1 to 299. No byte is hit twice, so a second flip can never undo the
    // first.
    for (int i = 0; i < flips; ++i) {
      std::swap(positions[i], positions[i + rng_.Below(uint64_t(span - i))]);
      // The mask runs from 1 to 255. A mask of 0 would leave the byte as it was.
      image[positions[i]] ^= uint8_t(1 + rng_.Below(255));
    }
    // Not sealed, so the stored checksum still belongs to the bytes before the flips.
    rc = Write(n, image, false);
    if (rc == kOk) {
      report_->description = "flip-bytes: node " + std::to_string(n) + ": flipped " +
                             std::to_string(flips) + " bytes in the key area (checksum left stale)";
    }
    return rc;
  }

  int ZeroNode() {
    uint32_t n = 0;
    int rc = ChooseLeaf(1, &n);
    if (rc != kOk) return rc;
    // The old content is not needed, so the node is never read. The checksum field becomes zero
    // too, as the image is written unsealed.
    uint8_t image[kNodeSize] = {};
    rc = Write(n, image, false);
    if (rc == kOk) report_->description = "zero-node: node " + std::to_string(n) + ": zeroed";
    return rc;
  }

  // Works in two passes: the first only reads and collects node numbers, the second overwrites
  // them. With nothing collected it fails before any write.
  int InternalNodes() {
    uint8_t image[kNodeSize];
    std::vector<uint32_t> internal;
    for (uint32_t n = 0; n < file_.node_limit(); ++n) {
      if (file_.ReadNode(n, image) != kOk) break;
      RawNode node = DecodeRawNode(image, true);
      // The upper bound leaves out nodes whose level field is itself nonsense. The checksum is not
      // asked for.
      if (node.level >= 1 && node.level <= kMaxTreeHeight) internal.push_back(n);
    }
    if (internal.empty()) return Fail(kErrNotFound, "no internal nodes (the root is a leaf)");
    std::string listed;
    for (uint32_t n : internal) {
      Garbage(image);
      int rc = Write(n, image, false);
      if (rc != kOk) return rc;
      // Write() has already added this node, so the size counts it. With 25 internal nodes the
      // first 20 are named and ", ..." follows, while report_->nodes holds all 25.
      if (report_->nodes.size() <= kListedNodes) {
        listed += (listed.empty() ? "" : ", ") + std::to_string(n);
      }
    }
    if (internal.size() > kListedNodes) listed += ", ...";
    report_->description = "internal-nodes: overwrote " + std::to_string(internal.size()) +
                           " internal node(s) with garbage: " + listed;
    return kOk;
  }

  int CorruptRoot() {
    uint32_t root = file_.fields().root;
    // The root number comes from the file's header and may be wrong already, so it is checked
    // before it is turned into an offset.
    if (root >= file_.node_limit()) {
      return Fail(kErrNodeRange, "root node " + std::to_string(root) + " is past the last node");
    }
    uint8_t image[kNodeSize];
    Garbage(image);
    int rc = Write(root, image, false);
    if (rc == kOk) {
      report_->description =
          "corrupt-root: root node " + std::to_string(root) + ": overwritten with garbage";
    }
    return rc;
  }

  int ScrambleLeaf() {
    uint32_t n = 0;
    int rc = ChooseLeaf(2, &n);
    uint8_t image[kNodeSize];
    RawNode node;
    if (rc == kOk) rc = Read(n, image, &node);
    if (rc != kOk) return rc;
    NodeLayout layout;
    // A node given by the caller may be of any level or hold entries that do not parse. The count
    // of two is needed because one entry has no other order.
    if (node.level != 0 || !layout.Parse(image) || layout.count() < 2) {
      return Fail(kErrBadArgument,
                  "node " + std::to_string(n) + " is not a leaf with two or more readable entries");
    }
    // The entries are copied out first, since the loop further down writes over the same image
    // they are read from. An entry's length is the distance to the next offset.
    std::vector<std::string> entries;
    for (int i = 0; i < layout.count(); ++i) {
      entries.emplace_back(reinterpret_cast<const char*>(layout.entry(image, i)),
                           layout.offset(i + 1) - layout.offset(i));
    }
    std::vector<std::string> shuffled = entries;
    // A full shuffle from the end. Starting at size() - 1 does not wrap round because at least two
    // entries are present.
    for (std::size_t i = shuffled.size() - 1; i > 0; --i) {
      std::swap(shuffled[i], shuffled[rng_.Below(i + 1)]);
    }
    // A shuffle can end in the order it began with, which for two entries happens about half the
    // time. Turning the list by one place, A B to B A, then makes sure that distinct entries do
    // move.
    if (shuffled == entries) std::rotate(shuffled.begin(), shuffled.begin() + 1, shuffled.end());
    // Entries differ in length, so each is placed right after the one before. The lengths add up
    // to the same total as before, so the key area cannot overflow.
    std::size_t at = kNodeKeyArea;
    for (const std::string& e : shuffled) {
      std::memcpy(image + at, e.data(), e.size());
      at += e.size();
    }
    rc = Write(n, image, true);
    if (rc == kOk) {
      report_->description = "scramble-leaf: node " + std::to_string(n) + ": shuffled " +
                             std::to_string(entries.size()) + " entries (checksum re-sealed)";
    }
    return rc;
  }

  // Without a given node the first leaf of the chain is used, so an ordered walk meets the bad
  // link at its first step.
  int BreakChain() {
    uint32_t n = 0;
    if (options_.node) {
      int rc = ChooseLeaf(0, &n);
      if (rc != kOk) return rc;
    } else {
      std::vector<uint32_t> chain = WalkLeafChain(file_).leaves;
      if (chain.empty()) return Fail(kErrCorrupt, "the leaf chain cannot be found");
      n = chain.front();
    }
    uint8_t image[kNodeSize];
    RawNode node;
    int rc = Read(n, image, &node);
    if (rc != kOk) return rc;
    if (node.level != 0)
      return Fail(kErrBadArgument, "node " + std::to_string(n) + " is not a leaf");
    // The default lies well past the end: a header count of 400 gives 1400. The sum is taken in 64
    // bits, so adding 1000 cannot overflow before the conversion.
    uint32_t next = uint32_t(options_.value.value_or(int64_t{file_.fields().node_count} + 1000));
    SetNodeNextLeaf(image, next);
    rc = Write(n, image, true);
    if (rc == kOk) {
      // `node` was decoded before the link was changed, so node.next_leaf is still the old value.
      report_->description = "break-chain: leaf " + std::to_string(n) + ": next leaf " +
                             std::to_string(node.next_leaf) + " -> " + std::to_string(next) +
                             " (checksum re-sealed)";
    }
    return rc;
  }

  int ChainCycle() {
    // The chain is walked even when a node is given, because its first leaf is the target of the
    // new link.
    std::vector<uint32_t> chain = WalkLeafChain(file_).leaves;
    if (chain.empty()) return Fail(kErrCorrupt, "the leaf chain cannot be found");
    // By default the last leaf is linked back, so the cycle takes in the whole chain.
    uint32_t n = chain.back();
    if (options_.node) {
      int rc = ChooseLeaf(0, &n);
      if (rc != kOk) return rc;
    }
    uint8_t image[kNodeSize];
    RawNode node;
    int rc = Read(n, image, &node);
    if (rc != kOk) return rc;
    if (node.level != 0)
      return Fail(kErrBadArgument, "node " + std::to_string(n) + " is not a leaf");
    uint32_t target = chain.front();
    SetNodeNextLeaf(image, target);
    rc = Write(n, image, true);
    if (rc == kOk) {
      report_->description = "chain-cycle: leaf " + std::to_string(n) + ": next leaf " +
                             std::to_string(node.next_leaf) + " -> " + std::to_string(target) +
                             " (back to the first leaf; checksum re-sealed)";
    }
    return rc;
  }

  int Truncate() {
    uint64_t size;
    uint32_t first_cut;
    if (options_.value) {
      // The size must be smaller than the present one, so the call can only shorten the file. Zero
      // is accepted.
      if (*options_.value < 0 || uint64_t(*options_.value) >= file_.size()) {
        return Fail(kErrBadArgument, "--value must be a size below the file size (" +
                                         std::to_string(file_.size()) + " bytes)");
      }
      size = uint64_t(*options_.value);
      // A count of nodes serves as a node number here, as nodes are numbered from 0.
      first_cut = uint32_t(NodesInFileOfSize(size));
    } else {
      first_cut = options_.node.value_or(file_.node_limit() / 2);
      if (first_cut >= file_.nodes_on_disk()) {
        return Fail(kErrNodeRange, "node " + std::to_string(first_cut) + " is past the last node");
      }
      // Ends half a node past the start of first_cut. With first_cut 10, node 10 keeps its first
      // half and nothing after it remains.
      size = NodeOffset(first_cut) + kNodeSize / 2;
    }
    int rc = file_.Truncate(size);
    if (rc != kOk) return Fail(rc, std::string("truncate: ") + ErrorText(rc));
    // This node is cut and not written; it stands in the report as the first one that is no longer
    // whole.
    report_->nodes.push_back(first_cut);
    report_->description = "truncate: file cut to " + std::to_string(size) +
                           " bytes, inside node " + std::to_string(first_cut) +
                           " (the header claims " + std::to_string(file_.fields().node_count) +
                           " nodes)";
    return kOk;
  }

  // Overwrites one 32-bit header field in place. No tree node changes, so report_->nodes stays
  // empty.
  int HeaderField(std::size_t offset, const char* what) {
    const HeaderFields& f = file_.fields();
    int32_t old = offset == kHdrRecordCount ? f.record_count : f.next_record;
    // The sum is taken in 64 bits: an old count of 2147483647 gives 2147483648, which the range
    // check below refuses instead of overflowing.
    int64_t fallback = offset == kHdrRecordCount ? int64_t{old} + 1 : 1;
    int64_t value = options_.value.value_or(fallback);
    if (value < INT32_MIN || value > INT32_MAX) {
      return Fail(kErrBadArgument, "--value out of the signed 32-bit range");
    }
    uint8_t bytes[4];
    // Goes through int32_t first, so a negative value keeps its two's complement bits: -5 is
    // stored as 0xFFFFFFFB.
    Store32(bytes, uint32_t(int32_t(value)));
    int rc = file_.WriteAt(offset, bytes, sizeof(bytes));
    if (rc != kOk) return Fail(rc, std::string("header: ") + ErrorText(rc));
    report_->description = std::string(DamageKindName(options_.kind)) + ": header " + what + " " +
                           std::to_string(old) + " -> " + std::to_string(value);
    return kOk;
  }

  // The file, options, report and error text belong to the caller of Damage() and must outlive
  // this object.
  RawFile& file_;
  const DamageOptions& options_;
  // One stream serves all draws. Adding, dropping or reordering a draw changes the damage that a
  // given seed produces.
  Rng rng_;
  DamageReport* report_;
  std::string* error_;
};

}  // namespace

std::span<const DamageKindInfo> DamageKinds() { return kKinds; }

std::optional<DamageKind> FindDamageKind(std::string_view name) {
  for (const DamageKindInfo& k : kKinds) {
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

const char* DamageKindName(DamageKind kind) {
  for (const DamageKindInfo& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

int Damage(const std::string& path, const DamageOptions& options, DamageReport* report,
           std::string* error) {
  *report = DamageReport{};
  // Options that do not fit the kind are refused before the file is opened, so such a request
  // cannot touch it.
  if (options.node && !TakesNode(options.kind)) {
    *error = std::string("--node does not apply to ") + DamageKindName(options.kind);
    return kErrBadArgument;
  }
  if (options.value && !TakesValue(options.kind)) {
    *error = std::string("--value does not apply to ") + DamageKindName(options.kind);
    return kErrBadArgument;
  }
  std::unique_ptr<RawFile> file;
  int rc = RawFile::Open(path, true, &file);
  if (rc != kOk) {
    *error = OpenFailureText(path, rc);
    return rc;
  }
  // Files in the other byte order are refused here, before the Damager can write anything.
  if (!file->fields().native()) {
    *error = ErrorText(kErrByteOrder);
    return kErrByteOrder;
  }
  return Damager(*file, options, report, error).Run();
}

}  // namespace zem::zemdb
