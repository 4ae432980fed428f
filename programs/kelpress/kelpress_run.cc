// SPDX-License-Identifier: MIT
#include "kelpress/kelpress_run.h"

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "kelpress/console_dos_support.h"
#include "kelpress/yaz0.h"

namespace {

// Reports a failed file routine on the console; the line names what failed.
// When the console itself is lost the report goes to standard error.
int Fail(FileStatus status, const std::string& name, const std::string& detail) {
  const std::string report = status == FileStatus::kCannotOpen
                                 ? kCannotOpenText + name
                             : status == FileStatus::kCannotCreate
                                 ? kCannotCreateText + name
                                 : kFailureText + detail;
  if (!PrintLine(report)) platform::WriteStderr("kelpress: " + report + "\n");
  return 1;
}

// Hands the encoder's pieces to the output file.
bool WriteToOutput(void* output, const uint8_t* bytes, size_t count) {
  return static_cast<OutputFile*>(output)->Write(bytes, count);
}

}  // namespace

int RunKelpress() {
  PrintLine(kBanner);
  const std::string InputName = kInputName;
  const std::string OutputName = kOutputName;

  platform::FileContent InputBuffer;
  uint32_t InputSize = 0;
  std::string detail;
  const FileStatus read = ReadWholeFile(&InputBuffer, &InputSize, InputName, &detail);
  if (read != FileStatus::kOk) return Fail(read, InputName, detail);

  // The stream goes to the output file as it is made. When that file
  // cannot be created the encoder still runs, so the console shows the
  // same, and the failure is told after the closing line.
  OutputFile output;
  std::string create_detail;
  const FileStatus created = output.Create(OutputName, &create_detail);
  const Yaz0Result result =
      CompressYaz0(InputBuffer.data(), InputSize, Yaz0Output{WriteToOutput, &output},
                   Yaz0Console{PrintPercent, PrintLine});
  if (result.memoryFailed) {
    return Fail(FileStatus::kFailed, OutputName, "not enough memory to compress");
  }
  if (result.consoleFailed) {
    return Fail(FileStatus::kFailed, OutputName,
                "cannot write to the console; " + OutputName + " not written");
  }
  if (created != FileStatus::kOk) return Fail(created, OutputName, create_detail);

  // Zero bytes up to the next multiple of 16.
  static const uint8_t kZeros[kYaz0FileAlignment] = {};
  output.Write(kZeros, RoundUp(result.length, kYaz0FileAlignment) - result.length);
  const FileStatus committed = output.Commit(&detail);
  if (committed != FileStatus::kOk) return Fail(committed, OutputName, detail);
  return 0;
}
