// SPDX-License-Identifier: MIT
#include "kelpress/yaz0.h"

#include <string>

#include "host_tables/host_tables.h"
#include "platform/platform.h"

namespace {


// The percent display, told of every item the encoder emits; it is called
// again only once the shown value could change.
int64_t StepMeter(void* context, int64_t last_index, int64_t total) {
  ProgressStep(last_index, total, *static_cast<DisplayRoutine*>(context));
  return ProgressQuietUntil(total);
}

}  // namespace

Yaz0Result CompressYaz0(const uint8_t* InputBuffer, uint32_t InputSize,
                        const Yaz0Output& output, const Yaz0Console& console) {
  ProgressBegin(1);
  DisplayRoutine display = console.display;
  const Yaz0Progress progress{StepMeter, &display};
  Yaz0EncodeResult encoded;
  std::string error;
  // One thread, as kelpress is specified to run; kelp offers every core
  // for the same stream.
  Yaz0EncodeOptions options;
  options.memory = &HostTableMemory();
  if (!EncodeYaz0(InputBuffer, InputSize, output, &progress, options, &encoded, &error)) {
    return Yaz0Result{0, false, false, true};
  }
  const std::string done = "Done: " + std::to_string(InputSize) + "->" +
                           std::to_string(encoded.length);
  const bool console_failed = !console.printLine(done);
  return Yaz0Result{encoded.length, encoded.outputFailed, console_failed, false};
}
