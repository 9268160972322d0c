// The old name of the shared temporary folder, kept for the tests that still
// include this header; new tests use os::testing::TestFolder from
// platform/os/os_test_support.h.
#pragma once

#include "platform/os/os_test_support.h"

namespace zem::zemdb {

using TestDir = os::testing::TestFolder;

}  // namespace zem::zemdb
