// The discdump run: from the command line to the exit status.
#ifndef DISCDUMP_DISCDUMP_RUN_H_
#define DISCDUMP_DISCDUMP_RUN_H_

/// Text appended to the image argument to name the output root.
constexpr char kOutputRootSuffix[] = "_dir";
/// Follows the entry count on the first line of standard output.
constexpr char kCountLineText[] = " file system entries:";

/// Extracts the image named by argv[1] into argv[1] + "_dir". Returns 0
/// when every entry was extracted whole, 1 otherwise.
int RunDiscdump(int argc, char** argv);

#endif  // DISCDUMP_DISCDUMP_RUN_H_
