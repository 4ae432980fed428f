// SPDX-License-Identifier: MIT
#include "host_tables/host_tables.h"

#include "platform/platform.h"

namespace {

// Both adapters ignore their void* argument and pass the size, and on freeing the block, to the
// platform's table calls.
uint8_t* AllocateTable(void*, size_t size) { return platform::AllocateTable(size); }
void FreeTable(void*, uint8_t* block, size_t size) { platform::FreeTable(block, size); }
const TableMemory kHostTables{AllocateTable, FreeTable, nullptr};

}  // namespace

// Every call returns the same namespace-scope constant, so the reference stays valid for the whole
// run.
const TableMemory& HostTableMemory() { return kHostTables; }
