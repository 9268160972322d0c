/*
 * Turns the key definitions that belong to a database file into one list of engine key
 * descriptors. rbd_getschema reads the custom header, checks it, settles on a name and looks up
 * the schema for that name; rbd_convschema then writes that schema's keys and the common ones into
 * a single zero-filled block. A composite key also gets a segment array of its own. The entry with
 * key number 0 ends the list, and rbd_freeschema relies on it both for finished lists and for ones
 * abandoned halfway.
 */
#include "rebuild/key_schema.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "channel/message_channel.h"
#include "platform/btree/coding.h"
#include "platform/btree/engine_api.h"
#include "platform/os/heap.h"
#include "platform/os/path_names.h"

namespace zem::rebuild {
namespace {

using btree::KeyDescriptor;
using btree::KeySegment;

// Length of the name at `text`: up to its zero byte, at most kCustomNameSize
// bytes of the `available` ones. A name cut at the limit loses a trailing
// UTF-8 sequence whose tail lies beyond it, so a character is never split.
std::size_t NameLength(const unsigned char* text, std::size_t available) {
  constexpr std::size_t kMax = btree::kCustomNameSize;
  std::size_t length = 0;
  while (length < available && length < kMax && text[length] != 0) ++length;
  // A name that ended before the limit was not cut, so its last character needs no check.
  if (length < kMax) return length;
  // Steps back over at most three continuation bytes to find the lead byte of the last character.
  // With a limit of 31, 29 letters and a three-byte character give length 31 and lead 29; two
  // bytes are there where three are needed, so the result is 29.
  std::size_t lead = length;
  while (lead > 0 && length - lead < 3 && (text[lead - 1] & 0xC0) == 0x80) --lead;
  if (lead == 0) return length;
  --lead;
  const unsigned char b = text[lead];
  const std::size_t need = (b & 0xE0) == 0xC0   ? 2
                           : (b & 0xF0) == 0xE0 ? 3
                           : (b & 0xF8) == 0xF0 ? 4
                                                : 1;
  return length - lead < need ? lead : length;
}

// True when every segment of a composite definition has a known single-value
// type.
bool SegmentsValid(const SchemaKeyDef& definition) {
  // Checked in full before rbd_convschema allocates the array, which also lets that function
  // dereference the mapped type of each segment without testing it again.
  if (definition.segmentCount > 0 && definition.segments == nullptr) return false;
  for (std::size_t j = 0; j < definition.segmentCount; ++j) {
    const uint8_t type = definition.segments[j].type;
    if (type == kSchemaTypeComposite || !SchemaTypeToKeyType(type)) return false;
  }
  return true;
}

}  // namespace

int rbd_getschema(btree::DbControlBlock* database, const char* path, KeyDescriptor** list,
                  uint32_t expectedSignature, uint16_t expectedVersion) {
  if (list == nullptr) return 1;
  *list = nullptr;

  uint8_t header[btree::kCustomHeaderSize] = {};
  if (btree::cgetcust(database, header, int(btree::kCustomHeaderSize)) != 0) {
    channel::LogPrintf("Can't read custom header.\n");
    return 1;
  }
  // A zero in either expectation switches off both comparisons, not just its own.
  if (expectedSignature != 0 && expectedVersion != 0 &&
      (btree::LoadLE32(header + btree::kCustomSignature) != expectedSignature ||
       btree::LoadLE16(header + btree::kCustomVersion) != expectedVersion)) {
    channel::LogPrintf("Invalid database version.\n");
    return 1;
  }

  // The name that selects the schema, held in kCustomNameSize bytes and a
  // terminator; a longer file name from the path is cut to fit.
  char name[btree::kCustomNameSize + 1] = {};
  // The first byte alone decides whether the header holds a name; the path is not consulted once
  // it is non-zero, even if that name selects no schema.
  if (header[btree::kCustomName] != 0) {
    std::memcpy(name, header + btree::kCustomName,
                NameLength(header + btree::kCustomName, btree::kCustomNameSize));
    channel::LogPrintf("\nFilename received from the header: %s.\n", name);
  } else {
    // Like a failed MemAlloc below, memory that runs out for the name ends
    // the call with 1, never with an exception.
    try {
      const std::string file = os::NameReturnFile(path != nullptr ? path : "");
      std::memcpy(name, file.data(),
                  NameLength(reinterpret_cast<const unsigned char*>(file.data()), file.size()));
    } catch (const std::bad_alloc&) {
      channel::LogPrintf("Out of memory.\n");
      return 1;
    }
    channel::LogPrintf("Can't receive filename from the header.\n");
    channel::LogPrintf("Using the file name: %s.\n", name);
  }

  const NamedSchema* schema = FindNamedSchema(name);
  const std::size_t n = schema != nullptr ? schema->count : 0;
  const std::span<const SchemaKeyDef> common = CommonSchema();

  // One extra entry serves as the end mark. The zero fill matters on failure too: entries not yet
  // reached have key number 0, so rbd_freeschema stops at them.
  auto* entries = static_cast<KeyDescriptor*>(
      os::MemAlloc(os::kMemMoveableZeroed, (common.size() + n + 1) * sizeof(KeyDescriptor)));
  if (entries == nullptr) {
    channel::LogPrintf("Out of memory.\n");
    return 1;
  }
  KeyDescriptor* next = entries;
  // Skipped for an unknown name, because rbd_convschema returns null for a count of 0 and that
  // would look like a failure.
  if (n > 0) next = rbd_convschema(next, schema->keys, static_cast<int>(n));
  if (next != nullptr) next = rbd_convschema(next, common.data(), static_cast<int>(common.size()));
  if (next == nullptr) {
    // Freed from the start of the block, since `next` is null by now.
    rbd_freeschema(entries);
    return 1;
  }
  next->keyNumber = 0;
  *list = entries;
  return 0;
}

KeyDescriptor* rbd_convschema(KeyDescriptor* entries, const SchemaKeyDef* definitions, int count) {
  if (entries == nullptr || definitions == nullptr || count <= 0) return nullptr;
  KeyDescriptor* entry = entries;
  for (int i = 0; i < count; ++i, ++entry) {
    const SchemaKeyDef& definition = definitions[i];
    // Number and null array are set before anything can fail, so rbd_freeschema can step over an
    // entry that was left half done.
    entry->keyNumber = definition.number;
    entry->segments = nullptr;
    if (definition.type != kSchemaTypeComposite) {
      const std::optional<btree::KeyType> type = SchemaTypeToKeyType(definition.type);
      if (!type) return nullptr;
      entry->keyType = *type;
      continue;
    }
    if (!SegmentsValid(definition)) return nullptr;
    const std::size_t k = definition.segmentCount;
    auto* segments = static_cast<KeySegment*>(
        os::MemAlloc(os::kMemMoveableZeroed, (k + 1) * sizeof(KeySegment)));
    if (segments == nullptr) {
      channel::LogPrintf("Out of memory.\n");
      return nullptr;
    }
    // Attached to the entry at once, so the list owns the array from here on.
    entry->segments = segments;
    entry->keyType = btree::kKeyComposite;
    btree::SetSegmentType(segments[k], btree::kKeyTypeEndOfSegments);
    for (std::size_t j = 0; j < k; ++j) {
      const SchemaSegmentDef& segment = definition.segments[j];
      btree::SetSegmentType(segments[j], *SchemaTypeToKeyType(segment.type));
      btree::SetSegmentPosition(segments[j], segment.position);
      // The flag is inverted: 0 in the definition becomes 1 in the engine's segment, and any other
      // value becomes 0.
      btree::SetSegmentFlag(segments[j], segment.flag == 0 ? 1 : 0);
    }
  }
  return entry;
}

int rbd_freeschema(KeyDescriptor* list) {
  if (list == nullptr) return 0;
  // A definition numbered 0 in the middle would end this walk early and leave the later arrays
  // allocated. Entries of simple keys pass a null pointer to MemFree.
  for (const KeyDescriptor* entry = list; entry->keyNumber != 0; ++entry) {
    os::MemFree(entry->segments);
  }
  os::MemFree(list);
  return 0;
}

}  // namespace zem::rebuild
