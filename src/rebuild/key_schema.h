// Conversion of the compiled-in key-layout schemas (schema_tables.h) into the
// engine's key-definition format, for the database file being rebuilt.
#pragma once

#include <cstdint>

#include "platform/btree/engine_records.h"
#include "platform/btree/file_format.h"
#include "rebuild/schema_tables.h"

namespace zem::rebuild {

// Signature and version that a usable custom header carries (the custom
// header's layout is in file_format.h).
inline constexpr uint32_t SCHEMA_SIGNATURE = btree::kCustomSignatureValue;
inline constexpr uint16_t SCHEMA_VERSION = btree::kCustomVersionValue;

// Builds the conversion list of the open file in `database`: the keys of the
// file's own schema (if its name selects one) in table order, then the common
// schema, then an entry with key number 0. The schema is chosen by the name in
// the custom header or, when the header holds none, by the file name of
// `path`. The header's signature and version must equal the expectations
// unless either expectation is 0.
//
// Returns 0 and stores the list in *list, or returns 1 with *list null and
// nothing left allocated; every failure has been logged. The caller owns the
// list (and its segment arrays) and frees it with rbd_freeschema, after every
// file that received its segment addresses is closed.
int rbd_getschema(btree::DbControlBlock* database, const char* path, btree::KeyDescriptor** list,
                  uint32_t expectedSignature, uint16_t expectedVersion);

// Writes one KeyDescriptor per definition starting at `entries` (zero-filled
// by the caller) and returns the entry after the last one written. A composite
// key gets a segment array from MemAlloc, owned by the list afterwards.
// Returns null when an argument is null, `count` is not positive, a definition
// holds a schema type the mapping does not know, or a segment array cannot be
// allocated ("Out of memory.\n" is logged then). On null, the entries written
// so far (and their arrays) stay in place for rbd_freeschema.
btree::KeyDescriptor* rbd_convschema(btree::KeyDescriptor* entries, const SchemaKeyDef* definitions,
                                     int count);

// Frees a conversion list and every segment array in it, up to the first
// entry with key number 0. A null list is accepted. Returns 0.
int rbd_freeschema(btree::KeyDescriptor* list);

}  // namespace zem::rebuild
