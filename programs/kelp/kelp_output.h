// SPDX-License-Identifier: MIT
// kelp's output names: the suffixes, the name a result gets from its
// input's (and, for .szs, from what the stream holds), and which files a
// recursive run takes.
#ifndef KELP_KELP_OUTPUT_H_
#define KELP_KELP_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelp/kelp_options.h"
#include "platform/platform.h"

namespace kelp {

constexpr char kSuffix[] = ".yaz0";
constexpr char kArchiveSuffix[] = ".szs";
constexpr char kYay0Suffix[] = ".yay0";
constexpr char kYay0ArchiveSuffix[] = ".szp";

/// A name as messages show it: control bytes escaped, so that a name
/// cannot end a line or send a terminal command.
std::string Show(const std::string& name);

bool EndsWith(const std::string& text, const std::string& suffix);

/// The name's ending for what a .szs file holds, told by the first
/// decoded bytes: .sarc, .arc or .bin.
const char* ContentExtension(const uint8_t* first, size_t count);

/// Where the result of |input| goes when it is a file named after it (not
/// standard output, not -o): its name, and whether the content adds the
/// ending (.szs). False, with |problem| set (a |warning| where gzip warns:
/// the suffix is there already, or none to take off), when no name can be
/// made.
bool PlanOutput(const KelpOptions& options, const std::string& input, bool compress,
                std::string* path, bool* by_content, std::string* problem,
                bool* warning = nullptr);

/// Whether -r takes |name| in a directory it walks.
bool TakenByWalk(const KelpOptions& options, const std::string& name);

/// The first |want| (at most 4) decoded bytes of the Yay0 stream that
/// starts |file| (|head|: its first |got| bytes), without reading it whole.
size_t Yay0PrefixOfFile(const platform::File& file, const uint8_t* head, size_t got,
                        uint8_t* first, size_t want);

}  // namespace kelp

#endif  // KELP_KELP_OUTPUT_H_
