#include "kelpress/kelpress_run.h"

#include <cstdint>
#include <memory>
#include <string>

#include "kelpress/console_dos_support.h"
#include "kelpress/yaz0.h"

namespace {

// Reports a failed file routine on the console; the line names what failed.
int Fail(FileStatus status, const std::string& name, const std::string& detail) {
  if (status == FileStatus::kCannotOpen) {
    PrintLine(kCannotOpenText + name);
  } else if (status == FileStatus::kCannotCreate) {
    PrintLine(kCannotCreateText + name);
  } else {
    PrintLine(kFailureText + detail);
  }
  return 1;
}

}  // namespace

int RunKelpress() {
  PrintLine(kBanner);
  const std::string InputName = kInputName;
  const std::string OutputName = kOutputName;

  Block InputBuffer;
  uint32_t InputSize = 0;
  std::string detail;
  const FileStatus read = ReadWholeFile(&InputBuffer, &InputSize, InputName, &detail);
  if (read != FileStatus::kOk) return Fail(read, InputName, detail);

  // Room for the longest stream the input can give, and for the zero bytes
  // that bring the file up to a multiple of 16.
  bool no_memory = false;
  Block OutputBuffer =
      AllocZeroed(RoundUp(MaxYaz0StreamSize(InputSize), 16), &no_memory);
  if (no_memory) {
    return Fail(FileStatus::kFailed, OutputName,
                "not enough memory for the compressed stream");
  }

  bool console_failed = false;
  const uint64_t length =
      CompressYaz0(InputBuffer.get(), InputSize, OutputBuffer.get(),
                   Yaz0Console{PrintPercent, PrintLine}, &console_failed);
  if (console_failed) {
    return Fail(FileStatus::kFailed, OutputName,
                "cannot write to the console; " + OutputName + " not written");
  }
  const FileStatus write = WriteWholeFile(
      OutputBuffer.get(), RoundUp(length, 16), OutputName, &detail);
  if (write != FileStatus::kOk) return Fail(write, OutputName, detail);
  return 0;
}
