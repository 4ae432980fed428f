// SPDX-License-Identifier: MIT
#include "kelpress/console_dos_support.h"

#include <cmath>
#include <limits>

#include "codec/yaz0_format.h"
#include "platform/platform.h"

// Shared by ProgressBegin, ProgressStep and ProgressQuietUntil, which all read Step and LastShown
// from it, so ProgressBegin must run before the first step.
ProgressMeterState ProgressMeter;

void ProgressBegin(int32_t step) {
  ProgressMeter.Step = step;
  ProgressMeter.Current = 0;
  // No count a step computes can equal the largest int32_t, so the first ProgressStep after arming
  // never matches and always displays.
  ProgressMeter.LastShown = std::numeric_limits<int32_t>::max();
}

void ProgressStep(int64_t position, int64_t total, DisplayRoutine display) {
  // Returning here avoids dividing by zero, and Current and LastShown stay as they were.
  if (total == 0 || ProgressMeter.Step == 0) return;
  // In double precision position x 100 is exact for every position a
  // 32-bit length allows; nearbyint rounds ties to even.
  const double quotient = static_cast<double>(position) * 100.0 /
                          static_cast<double>(total) /
                          static_cast<double>(ProgressMeter.Step);
  // For example, position 5 of total 8 with Step 1 gives 62.5, which rounds to the even 62;
  // position 7 gives 87.5, which rounds to 88.
  ProgressMeter.Current = static_cast<int32_t>(std::nearbyint(quotient));
  if (ProgressMeter.Current == ProgressMeter.LastShown) return;
  ProgressMeter.LastShown = ProgressMeter.Current;
  // The display gets percent, not steps: with Step 5 a quotient of 12.6 rounds to 13 and shows 65.
  display(ProgressMeter.Current * ProgressMeter.Step);
}

int64_t ProgressQuietUntil(int64_t total) {
  // The lowest int64_t leaves no position below it, so every later position is worth a
  // ProgressStep.
  if (total <= 0 || ProgressMeter.Step <= 0) {
    return std::numeric_limits<int64_t>::min();
  }
  // The shown count c changes once position x 100 / total / Step reaches
  // c + 0.5. Below that threshold, minus one position to absorb rounding in
  // the quotient, every position computes c again.
  const double threshold = (ProgressMeter.LastShown + 0.5) *
                           ProgressMeter.Step * static_cast<double>(total) /
                           100.0;
  // For example, LastShown 40, Step 1 and total 1000 give 40.5 × 1000 / 100 = 405, so the result
  // is 404. Positions up to 404 compute at most 40.4, which rounds to 40 again.
  return static_cast<int64_t>(std::floor(threshold)) - 1;
}

void ReportLostConsole(const std::string& cause) {
  static bool reported = false;
  // The flag lasts for the whole process, so later failures add no further line to standard error.
  if (reported) return;
  reported = true;
  platform::WriteStderr("kelpress: cannot write to standard output: " + cause + "\n");
}

void PrintPercent(int32_t value) {
  std::string cause;
  // A failed percent write is only reported; nothing is returned, so the caller carries on.
  if (!platform::WriteStdout("%" + std::to_string(value) + "\r", &cause)) {
    ReportLostConsole(cause);
  }
}

bool PrintLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  std::string cause;
  if (platform::WriteStdout(line, &cause)) return true;
  ReportLostConsole(cause);
  return false;
}

// The length is cleared first, so every failure leaves *size at 0.
FileStatus ReadWholeFile(platform::FileContent* content, uint32_t* size,
                         const std::string& name, std::string* detail) {
  *size = 0;
  platform::File file = platform::File::OpenForReading(
      name, platform::InputKind::kRegularFile, detail);
  if (!file.IsOpen()) return FileStatus::kCannotOpen;
  uint64_t length = 0;
  std::string cause;
  if (!file.QuerySize(&length, &cause)) {
    *detail = "cannot tell the length of " + name + ": " + cause;
    return FileStatus::kFailed;
  }
  // The length is checked before Load, so an oversized file is never read into memory, and the
  // uint32_t cast below cannot lose bits.
  if (length > kMaxYaz0InputSize) {
    *detail = name + " is " + std::to_string(length) +
              " bytes long; a Yaz0 stream describes at most " +
              std::to_string(kMaxYaz0InputSize);
    return FileStatus::kTooLarge;
  }
  if (!content->Load(file, length, detail)) {
    *detail = "cannot read " + name + ": " + *detail;
    return FileStatus::kFailed;
  }
  *size = static_cast<uint32_t>(length);
  return FileStatus::kOk;
}

FileStatus OutputFile::Create(const std::string& name, std::string* detail) {
  name_ = name;
  dir_ = platform::Directory::OpenExisting(".", detail);
  if (!dir_.IsOpen()) return FileStatus::kCannotCreate;
  // An existing output is replaced only when the user could have written
  // it: a directory, a link, a special file or a write-protected file stays.
  const platform::EntryKind existing = dir_.Inspect(name);
  // Write permission is tested only for an existing regular file.
  if (existing == platform::EntryKind::kFile && !platform::IsWritable(name)) {
    *detail = "it exists and is write-protected";
    return FileStatus::kCannotCreate;
  }
  if (!file_.Create(dir_, name, detail)) return FileStatus::kCannotCreate;
  // started_ marks a successful Create; Write and Commit refuse to act without it.
  started_ = true;
  return FileStatus::kOk;
}

bool OutputFile::Write(const uint8_t* bytes, size_t count) {
  // After the first failure further writes are skipped, so write_error_ keeps the first cause for
  // Commit.
  if (!started_ || failed_) return false;
  if (!file_.file().WriteAll(bytes, count, &write_error_)) failed_ = true;
  return !failed_;
}

FileStatus OutputFile::Commit(std::string* detail) {
  if (!started_) return FileStatus::kCannotCreate;
  if (failed_) {
    *detail = "cannot write " + name_ + ": " + write_error_;
    // The new file is abandoned, so name_ keeps whatever it held before.
    file_.Abandon();
    return FileStatus::kFailed;
  }
  if (!file_.Commit(detail)) {
    *detail = "cannot write " + name_ + ": " + *detail;
    return FileStatus::kFailed;
  }
  return FileStatus::kOk;
}
