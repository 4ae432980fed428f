// SPDX-License-Identifier: MIT
// kelpress's console percent display and its whole-file input and output.
#ifndef KELPRESS_CONSOLE_DOS_SUPPORT_H_
#define KELPRESS_CONSOLE_DOS_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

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

/// Says on standard error, the first time only, that standard output cannot
/// be written: a console on a full disk or a closed pipe would otherwise
/// swallow the report of its own failure. |cause| says why.
void ReportLostConsole(const std::string& cause);

/// Outcome of the whole-file routines.
enum class FileStatus {
  kOk,
  kCannotOpen,    // the input does not exist or cannot be opened
  kCannotCreate,  // the output cannot be created or replaced
  kTooLarge,      // the input is longer than a Yaz0 stream can describe
  kFailed,        // anything else: a read, write or close went wrong
};


/// Reads the file |name| whole into |*content| (nothing for an empty
/// file) and its length into |*size|. The file is opened for reading only
/// and never changed; anything but a regular file (a device, a FIFO, a
/// link to one) cannot be opened. A file cut short while it is read is a
/// failure. |*detail| describes a failure.
FileStatus ReadWholeFile(platform::FileContent* content, uint32_t* size,
                         const std::string& name, std::string* detail);

/// The output file, written whole or not at all: its bytes go to a new
/// file beside it, which replaces it only in Commit, once complete. A
/// failed or interrupted run never leaves it cut short, never destroys an
/// existing one and leaves no temporary file behind; a replaced file keeps
/// its permission bits.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Checks that an existing |name| (in the current directory) may be
  /// replaced (a directory, a link, a special or a write-protected file may
  /// not) and creates the new file beside it: kOk or kCannotCreate.
  FileStatus Create(const std::string& name, std::string* detail);
  /// Appends |count| bytes; false when they could not be written.
  bool Write(const uint8_t* bytes, size_t count);
  /// Closes the new file and moves it over |name|: kOk, kFailed (a write
  /// or the close failed; nothing is replaced) or kCannotCreate.
  FileStatus Commit(std::string* detail);

 private:
  std::string name_;
  platform::Directory dir_;
  platform::NewFile file_;
  bool started_ = false;
  bool failed_ = false;
  std::string write_error_;
};

/// |value| rounded up to a multiple of |step| (step > 0).
constexpr uint64_t RoundUp(uint64_t value, uint64_t step) {
  return (value / step + (value % step != 0 ? 1 : 0)) * step;
}

#endif  // KELPRESS_CONSOLE_DOS_SUPPORT_H_
