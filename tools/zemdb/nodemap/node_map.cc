#include "tools/zemdb/nodemap/node_map.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "tools/zemdb/rawfile/raw_file.h"

namespace zem::zemdb {

const char* NodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kLeaf:
      return "leaf";
    case NodeKind::kInternal:
      return "internal";
    case NodeKind::kFree:
      return "free";
    case NodeKind::kBadChecksum:
      return "bad-checksum";
    case NodeKind::kDisordered:
      return "out-of-order";
    case NodeKind::kUnreadable:
      break;
  }
  return "unreadable";
}

namespace {

// True when the entries of a leaf or internal node fill exactly the bytes in
// use, number keyCount, and rise strictly in the engine's order.
bool EntriesInOrder(const uint8_t* image, bool native) {
  const uint32_t byte_order = native ? btree::kByteOrderWord : btree::Swap32(btree::kByteOrderWord);
  btree::NodeRecord record{};
  std::memcpy(record.bytes, image, btree::kNodeSize);
  btree::nodetonative(&record, byte_order);
  const uint8_t* area = record.bytes + btree::kNodeKeyArea;
  const std::size_t used = btree::NodeUsed(record.bytes);
  if (used > btree::kNodeKeyAreaSize) return false;
  std::size_t at = 0;
  int count = 0;
  const uint8_t* previous = nullptr;
  while (at < used) {
    const uint8_t* e = area + at;
    const int size = btree::EntrySize(e);
    if (e[btree::kEntryLength] == 0 || at + std::size_t(size) > used ||
        btree::EntryDataLength(e) < 0) {
      return false;
    }
    if (previous != nullptr &&
        btree::CompareKeys(btree::KeyOfEntry(previous), btree::KeyOfEntry(e)) >= 0) {
      return false;
    }
    previous = e;
    at += std::size_t(size);
    ++count;
  }
  return count == btree::NodeKeyCount(record.bytes);
}

}  // namespace

NodeCell ClassifyNode(const uint8_t* image, bool native) {
  NodeCell cell;
  if (std::all_of(image, image + btree::kNodeSize, [](uint8_t b) { return b == 0; })) {
    return cell;  // zeroed: nothing of the node is left
  }
  RawNode node = DecodeRawNode(image, native);
  const bool in_use = node.level == 0 || (node.level >= 1 && node.level <= btree::kMaxTreeHeight);
  if (in_use) {
    cell.fill = double(std::min<std::size_t>(node.used, btree::kNodeKeyAreaSize)) /
                double(btree::kNodeKeyAreaSize);
  }
  if (!node.checksum_ok) {
    cell.kind = NodeKind::kBadChecksum;
  } else if (in_use && !EntriesInOrder(image, native)) {
    cell.kind = NodeKind::kDisordered;
  } else if (node.level == 0) {
    cell.kind = NodeKind::kLeaf;
  } else if (node.level == btree::kLevelFree) {
    cell.kind = NodeKind::kFree;
  } else if (in_use) {
    cell.kind = NodeKind::kInternal;
  }  // else a sealed node with a level no node may have: unreadable
  return cell;
}

bool ReadNodeMap(const std::string& path, NodeMap* map, std::string* error) {
  std::unique_ptr<RawFile> file;
  int rc = RawFile::Open(path, false, &file);
  if (rc != btree::kOk) {
    *error = path + ": " + OpenFailureText(path, rc);
    return false;
  }
  *map = NodeMap{};
  const uint32_t count = file->fields().node_count;
  const uint32_t present = std::min(count, file->nodes_on_disk());
  map->cells.reserve(present);
  uint8_t image[btree::kNodeSize];
  for (uint32_t n = 0; n < present; ++n) {
    NodeCell cell;
    if (file->ReadNode(n, image) == btree::kOk) cell = ClassifyNode(image, file->fields().native());
    ++map->counts[int(cell.kind)];
    map->cells.push_back(cell);
  }
  // A damaged count may be huge: the nodes it names beyond the end of the
  // file are counted, not given a cell each.
  map->beyond_file = count - present;
  map->counts[int(NodeKind::kUnreadable)] += map->beyond_file;
  return true;
}

}  // namespace zem::zemdb
