// SPDX-License-Identifier: MIT
// Where the encoders' search tables come from in the programs: the
// platform's large pages where the host has them (one page fault instead of
// hundreds), handed to the codec, which makes no host calls of its own.
#ifndef HOST_TABLES_HOST_TABLES_H_
#define HOST_TABLES_HOST_TABLES_H_

#include "codec/table_memory.h"

/// The host's table memory, for Yaz0EncodeOptions::memory and MatchFinder.
const TableMemory& HostTableMemory();

#endif  // HOST_TABLES_HOST_TABLES_H_
