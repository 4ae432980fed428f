// kelpress's console percent display and its whole-file input and output.
#ifndef KELPRESS_CONSOLE_DOS_SUPPORT_H_
#define KELPRESS_CONSOLE_DOS_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

/// The percent display: counts whole multiples of Step percent and shows
/// the count only when its rounded value changes.
struct ProgressMeterState {
  int32_t Step = 0;       // display granularity in percent
  int32_t Current = 0;    // steps computed by the latest ProgressStep
  int32_t LastShown = 0;  // steps last passed to the display routine
};

/// The process-wide meter.
extern ProgressMeterState ProgressMeter;

/// Takes one value to show, in percent.
using DisplayRoutine = void (*)(int32_t value);

/// Arms the meter: the next ProgressStep always displays.
void ProgressBegin(int32_t step);

/// Recomputes the meter for |position| of |total| (position x 100 / total /
/// Step, rounded to nearest with ties to even) and calls |display| with the
/// value in percent when it differs from the last one shown. A total or a
/// step of 0 has no percentage: nothing happens then.
void ProgressStep(int64_t position, int64_t total, DisplayRoutine display);

/// The lowest position from which ProgressStep for |total| could show
/// something new, for a caller whose positions only grow: every position
/// below it would compute the value already shown.
int64_t ProgressQuietUntil(int64_t total);

/// Writes "%", the value in decimal and a carriage return (no line feed)
/// to standard output, and flushes it.
void PrintPercent(int32_t value);

/// Writes |text| followed by carriage return and line feed to standard
/// output. False when the console write failed.
bool PrintLine(std::string_view text);

/// A block of bytes from the C heap, released with free().
struct BlockDeleter {
  void operator()(uint8_t* block) const { std::free(block); }
};
using Block = std::unique_ptr<uint8_t[], BlockDeleter>;

/// Outcome of the whole-file routines.
enum class FileStatus {
  kOk,
  kCannotOpen,    // the input does not exist or cannot be opened
  kCannotCreate,  // the output cannot be created or replaced
  kTooLarge,      // the input is longer than a Yaz0 stream can describe
  kFailed,        // anything else: a read, write or close went wrong
};

/// The longest input a Yaz0 header can describe: 4 GiB - 1 bytes.
constexpr uint64_t kMaxInputSize = 0xFFFFFFFFu;

/// Reads the file |name| whole into |*block| (no block for an empty file)
/// and its length into |*size|. The file is opened for reading only.
/// |*detail| describes a failure.
FileStatus ReadWholeFile(Block* block, uint32_t* size,
                         const std::string& name, std::string* detail);

/// Makes |count| bytes of |block| the whole content of the file |name|. The
/// bytes go to a new file beside it, which replaces |name| only once it is
/// complete: a failed run never leaves |name| cut short or destroys an
/// existing one. |*detail| describes a failure.
FileStatus WriteWholeFile(const uint8_t* block, uint64_t count,
                          const std::string& name, std::string* detail);

/// |value| rounded up to a multiple of |step| (step > 0).
constexpr uint64_t RoundUp(uint64_t value, uint64_t step) {
  return (value / step + (value % step != 0 ? 1 : 0)) * step;
}

/// A new block of |size| zero bytes; empty when |size| is 0 or when the
/// memory cannot be had (then |*failed| is set). The block comes from
/// calloc, so pages the caller never writes take no memory on systems that
/// hand out fresh pages already zeroed.
Block AllocZeroed(uint64_t size, bool* failed);

#endif  // KELPRESS_CONSOLE_DOS_SUPPORT_H_
