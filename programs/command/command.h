// SPDX-License-Identifier: MIT
// What the programs with subcommands (discpack, arcpack) share on the
// console: messages prefixed with the program's name, standard output whose
// failure is said once, and one way of reading options.
#ifndef COMMAND_COMMAND_H_
#define COMMAND_COMMAND_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_build.h"
#include "platform/platform.h"
#include "tree/file_table.h"
#include "tree/image_reader.h"
#include "tree/table_walk.h"
#include "tree/tree_extract.h"

namespace command {

/// The name messages start with ("discpack"); set once at start.
void SetProgramName(const char* name);

/// "NAME: |what|" on standard error.
void Complain(std::string_view what);

/// Each line of a library's message said on its own (a tree scan reports
/// every link on a line of its own), control bytes escaped.
void ComplainLines(const std::string& message);

/// Writes to standard output. A failure (a closed standard output, a full
/// disk, a reader that has gone) is said once on standard error; this and
/// every later call then return false, and the command ends with status 1.
bool Print(const std::string& text);

/// An option that takes no value: any of |names| sets |*set|.
struct Flag {
  std::vector<std::string> names;
  bool* set;
};

/// An option that takes a value: |name| and the value after "=" (long
/// names only) or as the next argument. |given|, where not null, tells that
/// it appeared (an empty value is still a value).
struct Valued {
  std::string name;
  std::string* value;
  bool* given = nullptr;
};

/// Reads |args|: options as |flags| and |valued| describe them, every other
/// argument (and everything after "--") into |words|, in order. False, with
/// the cause in |error|, for an unknown option or a missing value.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<Flag>& flags,
                  const std::vector<Valued>& valued, std::vector<std::string>* words,
                  std::string* error);

/// "NAME: |what|" and "Try 'NAME --help'." on standard error, control bytes
/// escaped.
void ComplainTryHelp(const std::string& what);

/// What every program of subcommands does first: with no arguments, the
/// usage on standard error and status 1; "-h", "--help" or "help" as the
/// command, or "-h" or "--help" anywhere after it, the usage on standard
/// output; "-V" or "--version", the version. Returns the status, or -1
/// when the command is to run.
int HandleGeneralArguments(const std::vector<std::string>& args, const char* usage,
                           const char* version);

/// Runs the program of subcommands |commands| on |args| (the program's
/// name set with SetProgramName): general arguments first, then the
/// command's arguments read by |parse| and handed to the command named.
template <typename Arguments>
int RunCommands(const std::vector<std::string>& args, const char* usage, const char* version,
                bool (*parse)(const std::vector<std::string>&, Arguments*, std::string*),
                const std::vector<std::pair<std::string, int (*)(const Arguments&)>>& commands) {
  const int general = HandleGeneralArguments(args, usage, version);
  if (general >= 0) return general;
  Arguments parsed;
  std::string error;
  if (!parse(std::vector<std::string>(args.begin() + 1, args.end()), &parsed, &error)) {
    ComplainTryHelp(error);
    // diff's status 1 means "different": trouble is 2, as cmp and diff say.
    return args[0] == "diff" ? 2 : 1;
  }
  for (const auto& command : commands) {
    if (command.first == args[0]) return command.second(parsed);
  }
  ComplainTryHelp("unknown command '" + args[0] + "'");
  return 1;
}

/// The paths of a deep extraction: every PATH as stored (for
/// ExtractTreeDeep), and whether any was found, in the table or through
/// an archive inside.
struct DeepPaths {
  std::vector<std::string> paths;
  bool any = false;
};

/// The PATH arguments of an extraction (|words| from index 1 on) looked up
/// in |table|, each in the table's names. An empty one is a usage error
/// (false, said); each not found is said as "PATH: not in the |where|" and
/// clears |*all_found|.
bool SelectPaths(const FileSystemTable& table, const std::vector<std::string>& words,
                 const char* where, PathSelection* selection, bool* all_found,
                 platform::NameEncoding names = platform::NameEncoding::kRaw,
                 ImageReader* deep = nullptr, struct DeepPaths* deep_paths = nullptr);

/// A stored path as it is shown in |names|: converted (into |converted|,
/// which then holds it), or |path| itself where it is not text in |names|,
/// |names| is raw, or it is longer than any real path (past 8 KiB: only a
/// hostile table's), so a path is never copied to be shown as it is.
std::string_view ShownPath(std::string_view path, platform::NameEncoding names,
                           std::string* converted);

/// Reads --names=raw|sjis|latin1 (|given| when it appeared); without it,
/// the encoding a disc of |region| (its game code's last letter) uses:
/// Shift-JIS for Japan ('J'), Latin-1 for the rest. False, said, for
/// another word.
bool ChooseNames(const std::string& value, bool given, char region,
                 platform::NameEncoding* names);

/// Runs |one| for each input of a command that shows inputs (list, info);
/// none is a usage error (|usage| said, 1):
/// one input as it is; several each headed by a line "NAME:" and followed
/// by a blank line, or with |json| as the elements of one JSON array in the
/// order given (null for one that failed). 1 when any failed, else 0.
int ForEachInput(const std::vector<std::string>& inputs, bool json, const char* usage,
                 const std::function<int(const std::string&)>& one);

/// An entry's path as the fields of a JSON listing: "path" (|shown|, as
/// ShownPath gives it: |path| itself unless converted; cut as listing lines
/// are), and where that string does not give the path's stored bytes back
/// (converted, or bytes that are not UTF-8, as Shift-JIS names hold),
/// "pathHex" with every byte as two lowercase hex digits, for paths a
/// listing shows whole (at most 4096 bytes: a longer one, only a hostile
/// table's, is cut anyway). A PATH argument written "hex:" and those
/// digits names that entry exactly.
std::string JsonPathFields(std::string_view path, std::string_view shown);

/// The extraction's rule for files already on disk, from -k or
/// --keep-old-files (refuse) and --skip-old-files (keep); replaced when
/// neither is given. False, said, when both are.
bool ChooseExistingFiles(bool keep, bool skip, ExistingFiles* existing);

/// A listing on standard output: lines, or with |json| the objects of an
/// {"entries":[...]} document, written in pieces of about 64 KiB.
class Listing {
 public:
  explicit Listing(bool json) : json_(json), out_(json ? "{\"entries\":[" : "") {}
  /// Adds a line (without its end), or a JSON object.
  bool Add(const std::string& item);
  /// Writes what is left; false when standard output failed.
  bool Finish();

 private:
  bool json_;
  bool first_ = true;
  std::string out_;
};

/// What a listing of a container's table shows beyond what every one does
/// (see ListTable); either may be empty.
struct ListingExtras {
  /// -l: the columns after the size column, for files and directories.
  std::function<std::string(const WalkEntry&)> columns;
  /// --json: the fields after an entry's size and offset, each starting
  /// with a comma.
  std::function<std::string(const WalkEntry&)> jsonFields;
};

/// Lists |table| on standard output, one entry a line as the walk meets
/// it: its path (shown in |names|); with |long_list| a file's size (a
/// directory's "-") and |extras|' columns first; with |json| an object of
/// its index, type, path fields, a file's size and offset and |extras|'
/// fields. 0, or 1 when standard output failed.
int ListTable(const FileSystemTable& table, platform::NameEncoding names, bool json,
              bool long_list, const ListingExtras& extras = ListingExtras());

/// Lists |table| through every archive inside it (see WalkDeep): each
/// entry's whole path; with |long_list| a file's size and what archive it
/// holds ("RARC/Yaz0", "U8", "-" for none); with |json| objects of "type",
/// the path fields, "level" (archives above it), a file's "size" and an
/// archive file's "archive" and "compression". 0, or 1 (said) when an
/// archive inside could not be read (it is listed as a file) or standard
/// output failed.
int ListDeep(const FileSystemTable& table, ImageReader& image, platform::NameEncoding names,
             bool json, bool long_list);

/// Writes the bytes of the file at |path| (through archives, see FindDeep)
/// of |table| to standard output; never to a terminal unless |force|.
/// |where| names the container in messages ("image", "archive").
int CatFile(const FileSystemTable& table, ImageReader& image, const std::string& path,
            bool force, const char* where, platform::NameEncoding names);

/// The PATH=FILE arguments of a replace (split at the first "="), each
/// FILE read whole (a regular file, at most 4 GiB - 1 bytes) and PATH
/// stored in |names|. False, said, when one is malformed or cannot be
/// read.
bool ReadPatches(const std::vector<std::string>& words, platform::NameEncoding names,
                 std::vector<ArchivePatch>* patches);

/// One side of a diff: every entry's path (through archives with |deep|:
/// an archive file is then a directory of its tree) with what it is.
struct DiffItem {
  bool directory = false;
  uint64_t size = 0;
  std::string digest;  // a file's SHA-1
};
class DiffSide {
 public:
  /// Adds |path|; false, said (with |name|, the side), when the paths kept
  /// would pass kMaxPathBytes.
  bool Add(std::string path, DiffItem item, const std::string& name);
  const std::map<std::string, DiffItem>& items() const { return items_; }

 private:
  std::map<std::string, DiffItem> items_;
  uint64_t path_bytes_ = 0;
};

/// The entries of |table| in |image| as one side of a diff. False, said
/// (with |name|), when a file cannot be read or an archive inside cannot.
bool CollectTable(const FileSystemTable& table, ImageReader& image, bool deep,
                  const std::string& name, DiffSide* side);

/// The entries of the directory |path| (as a build would scan it, names
/// stored in |names|) as one side of a diff. False, said, when it cannot
/// be read.
bool CollectTree(const std::string& path, bool deep, platform::NameEncoding names,
                 DiffSide* side);

/// Says which paths were added (in |b| only), removed (in |a| only) or
/// changed (other kind, size or bytes), sorted by path: lines "added
/// PATH", "removed PATH", "changed PATH", or with |json| one object of
/// three arrays. 0 when the sides are the same, 1 when not, 2 when
/// standard output failed.
int ReportDiff(const DiffSide& a, const DiffSide& b, bool json, platform::NameEncoding names);

/// The output directory of an extraction, made where missing (an existing
/// one is used); not open, said, when it cannot be.
platform::Directory CreateOutputDirectory(const std::string& path);

/// Extracts |table|'s entries from |image| below |root| as |options| say,
/// each listed on standard output with |verbose|, every problem said; then
/// how many entries were not extracted whole. False when any was not, or
/// the listing failed.
/// With |deep|, every file holding an archive is written as a directory
/// of its tree (see ExtractTreeDeep).
bool ExtractEntries(const FileSystemTable& table, ImageReader& image,
                    const platform::Directory& root, const ExtractOptions& options,
                    bool verbose, bool deep = false, const DeepPaths& deep_paths = DeepPaths());

/// Refuses, said, an OUT of "-" when standard output is a terminal: |what|
/// ("an image") is not written there.
bool RefuseTerminalOutput(const std::string& out, const char* what);

/// The summary line of a build on standard error: "NAME: wrote OUT:
/// |details|" (OUT "-": "standard output").
void SayWrote(const std::string& out, const std::string& details);

/// What a command reads.
enum class Wanted { kDiscImage, kArchive };

/// What a file that is not what the command reads is, told by its first
/// |count| bytes at |head| (0x20 are enough), with what to do about it:
/// most such files are one of the compressed forms users keep game data in,
/// or what the other program reads.
std::string DescribeOther(const uint8_t* head, size_t count, Wanted wanted);

}  // namespace command

#endif  // COMMAND_COMMAND_H_
