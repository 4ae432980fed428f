// SPDX-License-Identifier: MIT
// One file's job in a kelp run: where its input is (named, or found by
// -r), and compressing, decompressing, testing or listing it, with its
// messages and listing row kept for the run to report in order.
#ifndef KELP_KELP_JOB_H_
#define KELP_KELP_JOB_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelp/kelp_options.h"
#include "platform/platform.h"

namespace kelp {

// A progress bar or line shows only for work that has taken this long.
constexpr auto kProgressDelay = std::chrono::seconds(1);

// What -r found: the directories named (held open), every directory below
// them it entered, and where each is. A file found is opened later by
// entering these again by name from the one named, never following a
// link, and checking each is the directory the walk saw: a directory
// swapped for a link meanwhile is refused, not followed.
constexpr size_t kNotWalked = static_cast<size_t>(-1);
struct WalkedDir {
  size_t parent;    // the directory it was found in; kNotWalked for one named
  size_t start;     // for one named: its place in WalkState::starts
  std::string name; // its name in |parent|
  platform::FileIdentity identity;
};
struct WalkState {
  std::vector<platform::Directory> starts;
  std::vector<WalkedDir> dirs;
};

// A file to work on: a name given, or one found by -r.
struct Input {
  std::string path;        // as given or found; shown and named after
  size_t dir = kNotWalked; // where -r found it (its directory in the walk)
  std::string name;        // its name in that directory
  platform::FileIdentity identity;  // what the walk saw there
  uint64_t size = 0;       // its length then
};

/// Opens the walked directory |index| again, each level entered by name
/// from the directory named, without following a link, each checked to be
/// the one the walk saw.
platform::Directory ReopenWalked(const WalkState& walk, size_t index, std::string* error);

/// Opens |input|: a named file as given (with |no_link|, not through a
/// link), a walked one from its directory opened again (into |parent|),
/// checked to be the file the walk saw.
platform::File OpenInputFile(const WalkState& walk, const Input& input, bool no_link,
                             platform::Directory* parent, std::string* error);

/// The share |part| saves of |whole|, as "12.3%".
std::string Percent(uint64_t part, uint64_t whole);

/// One row of -l, and a file of -l --json.
std::string ListingRow(uint64_t stored, uint64_t declared, const std::string& format,
                       const std::string& name);
std::string ListingJson(uint64_t stored, uint64_t declared, const std::string& format,
                        size_t streams, const std::string& name);

// What one file's job gives: its messages for standard error (each line
// already prefixed), its listing row, and whether it went well.
struct JobResult {
  bool ok = true;
  bool warning = false;  // it went well, but something was ignored
  std::string messages;
  std::string listing;
  uint64_t stored = 0;   // -l: the compressed and declared sizes,
  uint64_t declared = 0;
  std::string format;    // the formats of the streams,
  size_t streams = 0;    // how many
  std::string name;      // and the file's name as given
};

/// Runs the job of |input| as |options| say: |progress| shows its bar,
/// |encoder_threads| are the cores its compression may take, and a
/// non-empty |refusal| fails it before it starts.
JobResult RunJob(const KelpOptions& options, const WalkState& walk, const Input& input,
                 bool progress, unsigned encoder_threads, const std::string& refusal);

}  // namespace kelp

#endif  // KELP_KELP_JOB_H_
