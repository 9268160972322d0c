#include "platform/dbcopy/listing_half.h"

#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "platform/btree/bulk_load.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"

namespace zem::dbcopy {
namespace {

using zem::btree::Database;
using zem::btree::kOk;

// The half is read once, in order: the pager reads ahead, a small cache serves.
constexpr std::size_t kCacheNodes = 64;

}  // namespace

ListingHalf::ListingHalf(Setup setup) : setup_(std::move(setup)) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No second thread: the copy lists every record itself.
  }
}

ListingHalf::~ListingHalf() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool ListingHalf::Wait() {
  if (thread_.joinable()) thread_.join();
  return plain_;
}

void ListingHalf::Run() {
  try {
    std::unique_ptr<Database> source;
    if (Database::Open(setup_.path, false, &source, kCacheNodes) != kOk) return;
    records_.SpillInto(setup_.spill_folder);
    records_.ReserveRecords(setup_.expected_records);
    bool plain = true;
    Database::ScanBounds bounds;
    bounds.from = setup_.from;
    bounds.first_at = &first_at_;
    bounds.first_read_from = &first_read_from_;
    const int rc = source->ScanRecordRange(
        bounds, [&](int32_t number, int status, const btree::Record* record) {
          plain = !stop_.load(std::memory_order_relaxed) && status == kOk &&
                  Take(*source, number, *record);
          return plain;
        });
    plain_ = plain && rc == kOk;
  } catch (const std::bad_alloc&) {
    plain_ = false;  // the copy lists these records itself
  }
}

bool ListingHalf::Take(Database& source, int32_t number, const btree::Record& record) {
  // As the copy's own listing derives a record's entries (DeriveAhead) and
  // leaves its unique keys to them (UniqueKeyCollector::Add).
  const btree::Table* table = source.TableById(record.table_id);
  const std::string* payload = source.read_payload(number);
  if (table == nullptr || number <= 0 || (!setup_.merge && number >= setup_.next_record) ||
      payload == nullptr || payload->size() > std::size_t(btree::kMaxRecordSize)) {
    return false;
  }
  const int rc = Database::DeriveEntries(
      number, *table, record.values, *payload, &keys_,
      [this](const btree::EntryKey& key, uint8_t flags, const uint8_t* data, int length) {
        return btree::FingerprintDerived(&derived_, key, flags, data, length);
      });
  if (rc != kOk) return false;
  for (const btree::Index& ix : table->indexes) {
    if (ix.unique) ++unique_keys_[ix.key_number];
  }
  records_.Append(SourceRecord{number, record.table_id, kOk});
  return true;
}

}  // namespace zem::dbcopy
