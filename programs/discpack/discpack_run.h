// SPDX-License-Identifier: MIT
// discpack: GameCube disc images listed, inspected, extracted in part or
// whole with their system area, and built again. See its --help.
#ifndef DISCPACK_DISCPACK_RUN_H_
#define DISCPACK_DISCPACK_RUN_H_

#include <string>
#include <vector>

/// Runs discpack on |args| (without the program name); returns the exit
/// status: 0 when everything went well, 1 otherwise.
int RunDiscpack(const std::vector<std::string>& args);

#endif  // DISCPACK_DISCPACK_RUN_H_
