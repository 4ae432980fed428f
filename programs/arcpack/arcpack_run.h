// SPDX-License-Identifier: MIT
// arcpack: the RARC and U8 archives inside game files listed, inspected,
// extracted in part or whole, and built again or new. See its --help.
#ifndef ARCPACK_ARCPACK_RUN_H_
#define ARCPACK_ARCPACK_RUN_H_

#include <string>
#include <vector>

/// Runs arcpack on |args| (without the program name); returns the exit
/// status: 0 when everything went well, 1 otherwise.
int RunArcpack(const std::vector<std::string>& args);

#endif  // ARCPACK_ARCPACK_RUN_H_
