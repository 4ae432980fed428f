#include "kelpress/console_dos_support.h"

#include <cmath>
#include <limits>

#include "common/platform.h"

ProgressMeterState ProgressMeter;

void ProgressBegin(int32_t step) {
  ProgressMeter.Step = step;
  ProgressMeter.Current = 0;
  ProgressMeter.LastShown = std::numeric_limits<int32_t>::max();
}

void ProgressStep(int64_t position, int64_t total, DisplayRoutine display) {
  if (total == 0 || ProgressMeter.Step == 0) return;
  // In double precision position x 100 is exact for every position a
  // 32-bit length allows; nearbyint rounds ties to even.
  const double quotient = static_cast<double>(position) * 100.0 /
                          static_cast<double>(total) /
                          static_cast<double>(ProgressMeter.Step);
  ProgressMeter.Current = static_cast<int32_t>(std::nearbyint(quotient));
  if (ProgressMeter.Current == ProgressMeter.LastShown) return;
  ProgressMeter.LastShown = ProgressMeter.Current;
  display(ProgressMeter.Current * ProgressMeter.Step);
}

int64_t ProgressQuietUntil(int64_t total) {
  if (total <= 0 || ProgressMeter.Step <= 0) {
    return std::numeric_limits<int64_t>::min();
  }
  // The shown count c changes once position x 100 / total / Step reaches
  // c + 0.5. Below that threshold, minus one position to absorb rounding in
  // the quotient, every position computes c again.
  const double threshold = (ProgressMeter.LastShown + 0.5) *
                           ProgressMeter.Step * static_cast<double>(total) /
                           100.0;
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

FileStatus ReadWholeFile(Block* block, uint32_t* size,
                         const std::string& name, std::string* detail) {
  block->reset();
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
  if (length > 0) {
    block->reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length))));
    if (!*block) {
      *detail = "not enough memory for the " + std::to_string(length) +
                " bytes of " + name;
      return FileStatus::kFailed;
    }
    bool failed = false;
    const size_t got = file.ReadAt(0, block->get(), length, &failed);
    if (got != length) {
      *detail = "cannot read " + name + ": " +
                (failed ? platform::LastErrorText() : "it ended early");
      block->reset();
      return FileStatus::kFailed;
    }
  }
  file.Close();  // read-only: nothing can be lost here
  *size = static_cast<uint32_t>(length);
  return FileStatus::kOk;
}

FileStatus WriteWholeFile(const uint8_t* block, uint64_t count,
                          const std::string& name, std::string* detail) {
  // An existing output is replaced only when the user could have written
  // it: a directory, a special file or a write-protected file stays.
  const platform::PathKind existing = platform::InspectPath(name);
  if (existing == platform::PathKind::kDirectory ||
      existing == platform::PathKind::kOther ||
      (existing == platform::PathKind::kFile && !platform::IsWritable(name))) {
    *detail = "it exists and may not be replaced";
    return FileStatus::kCannotCreate;
  }
  std::string temp_path;
  platform::File file =
      platform::File::CreateTempBeside(name, &temp_path, detail);
  if (!file.IsOpen()) return FileStatus::kCannotCreate;
  const bool written = file.WriteAll(block, count);
  const std::string write_error = platform::LastErrorText();
  if (!written || !file.Close()) {
    *detail = "cannot write " + name + ": " +
              (written ? platform::LastErrorText() : write_error);
    file.Close();
    platform::RemoveFile(temp_path);
    return FileStatus::kFailed;
  }
  if (!platform::ReplaceFile(temp_path, name, detail)) {
    platform::RemoveFile(temp_path);
    return FileStatus::kCannotCreate;
  }
  return FileStatus::kOk;
}

Block AllocZeroed(uint64_t size, bool* failed) {
  *failed = false;
  if (size == 0) return nullptr;
  if (size > std::numeric_limits<size_t>::max()) {
    *failed = true;
    return nullptr;
  }
  Block block(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1)));
  if (!block) *failed = true;
  return block;
}
