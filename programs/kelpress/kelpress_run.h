// SPDX-License-Identifier: MIT
// The kelpress run: "unp" in, "!out" out, with the console lines between.
#ifndef KELPRESS_KELPRESS_RUN_H_
#define KELPRESS_KELPRESS_RUN_H_

constexpr char kInputName[] = "unp";
constexpr char kOutputName[] = "!out";
constexpr char kBanner[] = "kelpress Yaz0 compressor v" GAMEDATA_VERSION;
constexpr char kCannotOpenText[] = "cannot open file: ";
constexpr char kCannotCreateText[] = "cannot create file: ";
constexpr char kFailureText[] = "failure: ";

/// Compresses "unp" in the current directory into "!out". Returns 0 on
/// success and 1 on any failure, which has been reported on the console.
int RunKelpress();

#endif  // KELPRESS_KELPRESS_RUN_H_
