// SPDX-License-Identifier: MIT
// Where the codec's tables come from.
#ifndef CODEC_TABLE_MEMORY_H_
#define CODEC_TABLE_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

/// A block taken from a TableMemory (from calloc where there is none) and
/// given back to where it came from when the holder lets it go.
class TableBlock {
 public:
  TableBlock() = default;
  TableBlock(const TableBlock&) = delete;
  TableBlock& operator=(const TableBlock&) = delete;
  ~TableBlock() { Release(); }

  /// Takes |size| zeroed bytes from |memory| (calloc where null), after
  /// giving back any block held; false when they cannot be had.
  bool Take(const TableMemory* memory, size_t size) {
    Release();
    block_ = memory != nullptr ? memory->allocate(memory->context, size)
                               : static_cast<uint8_t*>(std::calloc(size, 1));
    memory_ = memory;
    size_ = size;
    return block_ != nullptr;
  }
  void Release() {
    if (block_ == nullptr) return;
    if (memory_ != nullptr) {
      memory_->release(memory_->context, block_, size_);
    } else {
      std::free(block_);
    }
    block_ = nullptr;
  }
  uint8_t* get() const { return block_; }

 private:
  const TableMemory* memory_ = nullptr;
  size_t size_ = 0;
  uint8_t* block_ = nullptr;
};

#endif  // CODEC_TABLE_MEMORY_H_
