// Where the codec's tables come from.
#ifndef CODEC_TABLE_MEMORY_H_
#define CODEC_TABLE_MEMORY_H_

#include <cstddef>
#include <cstdint>

/// Blocks of zeroed bytes for tables that are filled at random. A program
/// hands the codec blocks laid on large pages where the host has them (each
/// fresh small page costs a fault, and a finder's tables span hundreds);
/// without one, the codec takes them from calloc.
struct TableMemory {
  // Zeroed and aligned for 64-bit words, or nullptr.
  uint8_t* (*allocate)(void* context, size_t size);
  void (*release)(void* context, uint8_t* block, size_t size);
  void* context;
};

#endif  // CODEC_TABLE_MEMORY_H_
