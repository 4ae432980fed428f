/*
 * Keeps a process-wide percent meter: ProgressBegin arms it, ProgressStep turns a position into a
 * rounded count of Step-percent units and displays only changes, and ProgressQuietUntil lets a
 * caller skip positions that cannot change the count. PrintPercent and PrintLine are console
 * display routines. ReadWholeFile checks an input's length against kMaxInputSize before loading it
 * whole. OutputFile writes to a temporary file beside the target: Create comes first, Write stops
 * at the first failure, and Commit either renames the temporary over the target or deletes it
 * through Abandon.
 */
#include "kelpress/console_dos_support.h"

#include <cmath>
#include <limits>

#include "common/platform.h"

ProgressMeterState ProgressMeter;

void ProgressBegin(int32_t step) {
  ProgressMeter.Step = step;
  ProgressMeter.Current = 0;
  // The maximum differs from the first computed count, so the first ProgressStep after arming
  // displays.
  ProgressMeter.LastShown = std::numeric_limits<int32_t>::max();
}

void ProgressStep(int64_t position, int64_t total, DisplayRoutine display) {
  if (total == 0 || ProgressMeter.Step == 0) return;
  // In double precision position x 100 is exact for every position a
  // 32-bit length allows; nearbyint rounds ties to even.
  const double quotient = static_cast<double>(position) * 100.0 /
                          static_cast<double>(total) /
                          static_cast<double>(ProgressMeter.Step);
  // Example: position 512 of 1024 with Step 5 gives 51200 / 1024 / 5 = 10, so 50 is displayed.
  ProgressMeter.Current = static_cast<int32_t>(std::nearbyint(quotient));
  if (ProgressMeter.Current == ProgressMeter.LastShown) return;
  ProgressMeter.LastShown = ProgressMeter.Current;
  display(ProgressMeter.Current * ProgressMeter.Step);
}

int64_t ProgressQuietUntil(int64_t total) {
  if (total <= 0 || ProgressMeter.Step <= 0) {
    // The lowest int64 leaves no quiet range, so a caller skips no position.
    return std::numeric_limits<int64_t>::min();
  }
  // The shown count c changes once position x 100 / total / Step reaches
  // c + 0.5. Below that threshold, minus one position to absorb rounding in
  // the quotient, every position computes c again.
  const double threshold = (ProgressMeter.LastShown + 0.5) *
                           ProgressMeter.Step * static_cast<double>(total) /
                           100.0;
  // Example: LastShown 2, Step 5, total 1000 gives a threshold of 125 and a result of 124.
  // Position 125 computes 2.5, which rounds to 2, and 126 is the first position to show 3.
  return static_cast<int64_t>(std::floor(threshold)) - 1;
}

void PrintPercent(int32_t value) {
  platform::WriteStdout("%" + std::to_string(value) + "\r");
}

bool PrintLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return platform::WriteStdout(line);
}

FileStatus ReadWholeFile(platform::FileContent* content, uint32_t* size,
                         const std::string& name, std::string* detail) {
  *size = 0;
  platform::File file = platform::File::OpenForReading(name, detail);
  if (!file.IsOpen()) return FileStatus::kCannotOpen;
  uint64_t length = 0;
  if (!file.QuerySize(&length)) {
    *detail = "cannot tell the length of " + name + ": " +
              platform::LastErrorText();
    return FileStatus::kFailed;
  }
  if (length > kMaxInputSize) {
    *detail = name + " is " + std::to_string(length) +
              " bytes long; a Yaz0 stream describes at most " +
              std::to_string(kMaxInputSize);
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
  // An existing output is replaced only when the user could have written
  // it: a directory, a special file or a write-protected file stays.
  const platform::PathKind existing = platform::InspectPath(name);
  if (existing == platform::PathKind::kDirectory ||
      existing == platform::PathKind::kOther ||
      (existing == platform::PathKind::kFile && !platform::IsWritable(name))) {
    *detail = "it exists and may not be replaced";
    return FileStatus::kCannotCreate;
  }
  // CreateTempBeside fills temp_path_, which Commit and Abandon later use.
  file_ = platform::File::CreateTempBeside(name, &temp_path_, detail);
  return file_.IsOpen() ? FileStatus::kOk : FileStatus::kCannotCreate;
}

bool OutputFile::Write(const uint8_t* bytes, size_t count) {
  if (!file_.IsOpen() || failed_) return false;
  if (!file_.WriteAll(bytes, count)) {
    failed_ = true;
    write_error_ = platform::LastErrorText();
  }
  return !failed_;
}

FileStatus OutputFile::Commit(std::string* detail) {
  if (!file_.IsOpen()) return FileStatus::kCannotCreate;
  // A close error is recorded only when no write has failed, so the first error's text is the one
  // reported.
  if (!file_.Close() && !failed_) {
    failed_ = true;
    write_error_ = platform::LastErrorText();
  }
  if (failed_) {
    *detail = "cannot write " + name_ + ": " + write_error_;
    Abandon();
    return FileStatus::kFailed;
  }
  if (!platform::ReplaceFile(temp_path_, name_, detail)) {
    Abandon();
    return FileStatus::kCannotCreate;
  }
  // Clearing the path leaves a later Abandon nothing to remove.
  temp_path_.clear();
  return FileStatus::kOk;
}

void OutputFile::Abandon() {
  file_.Close();
  if (!temp_path_.empty()) platform::RemoveFile(temp_path_);
  temp_path_.clear();
}
