#include "platform/btree/node_scan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "platform/btree/engine_api.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/file_io.h"

namespace zem::btree {
namespace {

constexpr uint32_t kBlockNodes = 64;  // nodes read at once
constexpr int kMostParts = 4;

struct Part {
  Part() = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  ~Part() {
    if (fd >= 0) os::CloseFile(fd);
  }
  uint32_t first = 0;
  uint32_t end = 0;  // one past the last node of the part
  int fd = -1;
  int rc = kOk;
};

// Reads the part's nodes in blocks and hands each on, until the part ends,
// the file ends or `stop` is set.
void ReadPart(int index, Part& part, uint32_t byte_order, const StoredNodeVisitor& visit,
              std::atomic<bool>& stop) {
  if (part.rc != kOk) {
    stop = true;
    return;
  }
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockNodes * kNodeSize]);
  if (!block) {
    part.rc = kErrNoMemory;
    stop = true;
    return;
  }
  for (uint32_t n = part.first; n < part.end && !stop.load(std::memory_order_relaxed);) {
    const uint32_t count = std::min(kBlockNodes, part.end - n);
    std::size_t got = 0;
    if (!os::ReadAt(part.fd, block.get(), count * kNodeSize, NodeOffset(n), &got)) {
      part.rc = kErrIo;
      stop = true;
      return;
    }
    const auto whole = uint32_t(got / kNodeSize);
    for (uint32_t i = 0; i < whole; ++i) {
      const uint8_t* image = block.get() + std::size_t(i) * kNodeSize;
      if (!visit(index, int32_t(n + i), image, NodeChecksumOk(image, byte_order))) {
        stop = true;
        return;
      }
    }
    if (whole < count) return;  // the end of the file
    n += count;
  }
}

}  // namespace

int ScanStoredNodes(DbControlBlock* cb, int parts, const StoredNodeVisitor& visit) {
  if (cb == nullptr || cb->engine == nullptr) return kErrNotOpen;
  parts = std::clamp(parts, 1, kMostParts);
  const auto nodes = uint64_t(NodeCountOf(cb));
  Part split[kMostParts];
  for (int i = 0; i < parts; ++i) {
    split[i].first = uint32_t(nodes * uint64_t(i) / uint64_t(parts));
    split[i].end = uint32_t(nodes * uint64_t(i + 1) / uint64_t(parts));
    split[i].fd = cb->engine->pager->DuplicateDescriptor();
    if (split[i].fd < 0) split[i].rc = kErrIo;
  }
  // The last part reads on to the end of the file, as diskread would.
  split[parts - 1].end = kNoNode;
  std::atomic<bool> stop{false};
  auto run = [&](int i) {
    try {
      ReadPart(i, split[i], cb->byteOrder, visit, stop);
    } catch (const std::bad_alloc&) {
      // A visit that ran out of memory ends the scan, on whichever thread.
      split[i].rc = kErrNoMemory;
      stop = true;
    }
  };
  int started = 1;
  {
    std::jthread threads[kMostParts];  // joined as the block ends
    for (; started < parts; ++started) {
      try {
        threads[started] = std::jthread(run, started);
      } catch (const std::exception&) {
        break;  // the parts left run here, after the others
      }
    }
    run(0);
  }
  for (int i = started; i < parts && !stop; ++i) run(i);
  for (int i = 0; i < parts; ++i) {
    if (split[i].rc != kOk) return split[i].rc;
  }
  return kOk;
}

}  // namespace zem::btree
