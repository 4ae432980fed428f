// SPDX-License-Identifier: MIT
#include "command/command.h"

#include <cstdio>
#include <cstring>

#include "archive/archive_deep.h"
#include "common/byte_order.h"
#include "platform/digest.h"
#include "tree/tree_scan.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "platform/platform.h"

namespace command {
namespace {

// Empty until SetProgramName runs, so a complaint made before that starts with just ": ".
const char* program_name = "";
// Set by the first failed write to standard output. Every later Print then returns false without
// writing, so a broken output is reported only once.
bool stdout_failed = false;

}  // namespace

// Only the pointer is kept, not a copy, so |name| must outlive every later Complain,
// ComplainTryHelp and SayWrote call.
void SetProgramName(const char* name) { program_name = name; }

// Writes one line to standard error as "program: what". Callers escape any control bytes that come
// from input before passing the text here.
void Complain(std::string_view what) {
  platform::WriteStderr(std::string(program_name) + ": " + std::string(what) + "\n");
}

// Splits at each '\n' so every line gets its own program-name prefix and is escaped on its own.
// For example, "a\nb" gives two lines, "prog: a" and "prog: b". A trailing '\n' adds one last line
// with nothing after the prefix.
void ComplainLines(const std::string& message) {
  size_t start = 0;
  for (size_t end; (end = message.find('\n', start)) != std::string::npos; start = end + 1) {
    Complain(EscapeControlBytes(message.substr(start, end - start)));
  }
  Complain(EscapeControlBytes(message.substr(start)));
}

// Returns false when the text could not be written. The first failure is also reported, with the
// platform's cause.
bool Print(const std::string& text) {
  if (stdout_failed) return false;
  std::string cause;
  if (platform::WriteStdout(text, &cause)) return true;
  stdout_failed = true;
  Complain("cannot write to standard output: " + cause);
  return false;
}

// Options and words may be mixed; words keep their order. An argument shorter than two bytes, or
// one not starting with '-', is a word, so a lone "-" stays a word. Everything after "--" is a
// word. On an unknown option, or a valued option with no value, this stops, sets |error| and
// returns false.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<Flag>& flags,
                  const std::vector<Valued>& valued, std::vector<std::string>* words,
                  std::string* error) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      words->push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    bool known = false;
    for (const Flag& flag : flags) {
      for (const std::string& name : flag.names) {
        if (arg == name) {
          *flag.set = true;
          known = true;
        }
      }
    }
    if (known) continue;
    // Only arguments starting with "--" are split at '='. For example, "--names=sjis" gives equals
    // 7, name "--names" and value "sjis". An argument like "-n=x" is looked up whole, so it is
    // unknown unless a valued option carries exactly that name.
    const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    for (const Valued& option : valued) {
      if (name != option.name) continue;
      known = true;
      // A value after '=' may be empty, as in "--out=". Without '=', the next argument is taken
      // whole even if it starts with '-'. Skipping past it with ++i keeps it from being read as an
      // option.
      if (equals != std::string::npos) {
        *option.value = arg.substr(equals + 1);
      } else if (i + 1 == args.size()) {
        *error = "option " + arg + " needs a value";
        return false;
      } else {
        *option.value = args[++i];
      }
      // |given| is optional. It lets a caller tell an option set to its default text apart from
      // one left out.
      if (option.given != nullptr) *option.given = true;
    }
    // Reached when no flag and no valued option matched, for example "-x", or "--bogus=1", whose
    // name "--bogus" is unknown.
    if (!known) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

// Both lines go through one Complain call, so only the first line carries the program-name prefix.
// The second reads "Try 'prog --help'.".
void ComplainTryHelp(const std::string& what) {
  Complain(EscapeControlBytes(what) + "\nTry '" + program_name + " --help'.");
}

// Returns 0 or 1 when the arguments were fully handled, and -1 when the caller should go on and
// run the command. With no arguments the usage goes to standard error with status 1. A help option
// anywhere after the command word also prints the usage, so "extract x.arc --help" shows help
// instead of extracting. "help", "-V" and "--version" count only as the first word.
int HandleGeneralArguments(const std::vector<std::string>& args, const char* usage,
                           const char* version) {
  if (args.empty()) {
    platform::WriteStderr(usage);
    return 1;
  }
  const std::string& command = args[0];
  if (command == "-h" || command == "--help" || command == "help") return Print(usage) ? 0 : 1;
  if (command == "-V" || command == "--version") return Print(version) ? 0 : 1;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return Print(usage) ? 0 : 1;
  }
  return -1;
}

namespace {

// sizeof counts the terminating NUL, so the prefix length used below is sizeof minus 1, which is
// 4.
constexpr char kHexPathPrefix[] = "hex:";

// The bytes two hex digits each of |hex| stand for; false when it is not
// such digits.
bool FromHex(const std::string& hex, std::string* bytes) {
  // Gives each digit's value, in either letter case, or -1 for any other character. For example,
  // "2f41" becomes the two bytes '/' and 'A'.
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  // Empty or odd-length text is refused before |bytes| is cleared. A bad digit found later returns
  // false with |bytes| holding only part of the result.
  if (hex.empty() || hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t k = 0; k < hex.size(); k += 2) {
    const int high = digit(hex[k]), low = digit(hex[k + 1]);
    if (high < 0 || low < 0) return false;
    *bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

// Skips words[0], the input, and treats each later word as a path. Those paths map in order:
// paths[k] is words[k + 1]. Returns false only for a malformed word (empty, or bad hex), after
// complaining. A path that is merely absent still returns true, but clears *all_found, so the
// caller can go on with the paths that were found.
bool SelectPaths(const FileSystemTable& table, const std::vector<std::string>& words,
                 const char* where, PathSelection* selection, bool* all_found,
                 platform::NameEncoding names, ImageReader* deep, DeepPaths* deep_paths) {
  std::vector<std::string> paths;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].empty()) {
      Complain("an empty PATH names nothing (use / for the whole tree)");
      return false;
    }
    // "hex:" and two hex digits a byte give the path's bytes as they stand
    // in the table (a --json listing's "pathHex").
    std::string name;
    if (words[i].rfind(kHexPathPrefix, 0) == 0) {
      if (!FromHex(words[i].substr(sizeof kHexPathPrefix - 1), &name)) {
        Complain(EscapeControlBytes(words[i]) + ": not a path in hex (two hex digits a byte)");
        return false;
      }
      paths.push_back(name);
      continue;
    }
    // When a name has no form in the chosen encoding, the word's own bytes are looked up instead.
    paths.push_back(platform::HostNameToDisc(words[i], names, &name) ? name : words[i]);
  }
  *selection = PathSelection(table, paths);
  *all_found = true;
  // Keeps every path, found or not, so a deep extraction can also try the ones that only lead into
  // archives nested inside.
  if (deep_paths != nullptr) {
    deep_paths->paths = paths;
    deep_paths->any = selection->AnyFound();
  }
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!selection->Found(k) && deep != nullptr && deep_paths != nullptr) {
      // Through archives inside: found where the path leads somewhere.
      DeepBudget budget(deep->Size());
      DeepLocation found;
      std::string error;
      if (FindDeep(table, *deep, paths[k], &budget, &found, &error)) {
        deep_paths->any = true;
        continue;
      }
    }
    if (!selection->Found(k)) {
      // "extract a.iso b.iso" means two inputs, which one run does not take.
      const bool a_file = platform::InspectPath(words[k + 1]) == platform::EntryKind::kFile;
      Complain(EscapeControlBytes(words[k + 1]) + ": not in the " + where +
               (a_file ? std::string(" (a file of that name is here: extract takes one ") + where +
                             " at a time, and the words after it are paths inside it)"
                       : std::string()));
      *all_found = false;
    }
  }
  return true;
}

// Items are buffered. In JSON mode they are joined by ",\n", with only "\n" before the first. Once
// the buffer reaches 64 KiB (1 << 16 bytes) it is written out and cleared. Returns false when that
// write fails, so the caller can stop walking.
bool Listing::Add(const std::string& item) {
  if (json_) {
    out_ += first_ ? "\n" : ",\n";
    out_ += item;
  } else {
    out_ += item + "\n";
  }
  first_ = false;
  if (out_.size() < (1 << 16)) return true;
  const bool written = Print(out_);
  out_.clear();
  return written;
}

// Must come once, after the last Add. It writes what is still buffered and, in JSON mode, closes
// with "\n]}\n".
bool Listing::Finish() {
  if (json_) out_ += "\n]}\n";
  return Print(out_);
}

// Giving neither flag means existing files are replaced. Giving both is refused, with a pointer to
// --help.
bool ChooseExistingFiles(bool keep, bool skip, ExistingFiles* existing) {
  if (keep && skip) {
    ComplainTryHelp("--keep-old-files and --skip-old-files ask for opposite things");
    return false;
  }
  *existing = keep ? ExistingFiles::kKeep : skip ? ExistingFiles::kSkip : ExistingFiles::kReplace;
  return true;
}

// One input returns that input's status with nothing added around its output. With several inputs,
// text mode prints an "input:" heading before each and a blank line between them. JSON mode wraps
// the outputs in an array and writes "null" after an input that failed. A failing input sets
// status 1, and the remaining inputs still run. A failed write returns 1 at once.
int ForEachInput(const std::vector<std::string>& inputs, bool json, const char* usage,
                 const std::function<int(const std::string&)>& one) {
  // No input at all: the usage text is reported as a complaint, with status 1.
  if (inputs.empty()) {
    Complain(usage);
    return 1;
  }
  if (inputs.size() == 1) return one(inputs[0]);
  int status = 0;
  if (json && !Print("[\n")) return 1;
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (!json && !Print(EscapeControlBytes(inputs[k]) + ":\n")) return 1;
    if (json && k > 0 && !Print(",\n")) return 1;
    const int done = one(inputs[k]);
    if (done != 0) {
      status = 1;
      if (json && !Print("null\n")) return 1;
    }
    if (!json && k + 1 < inputs.size() && !Print("\n")) return 1;
  }
  if (json && !Print("]\n")) return 1;
  return status;
}

// "path" holds the shown text, cut to listing length. "pathHex" is added only when the stored
// bytes are at most kMaxListingLine long and the shown text differs from them, or they are not
// valid UTF-8. For example, stored bytes "a\xff" give "pathHex":"61ff".
std::string JsonPathFields(std::string_view path, std::string_view shown) {
  std::string fields = "\"path\":" + JsonString(CutListingLine(shown));
  // Compared only where ShownPath made a copy (at most 8 KiB).
  const bool converted = shown.data() != path.data() && shown != path;
  if (path.size() <= kMaxListingLine && (converted || !IsValidUtf8(path))) {
    static const char kHex[] = "0123456789abcdef";
    fields += ",\"pathHex\":\"";
    for (const char c : path) {
      // The high four bits give the first digit and the low four the second: byte 0xAB gives "ab".
      fields += kHex[static_cast<unsigned char>(c) >> 4];
      fields += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    fields += '"';
  }
  return fields;
}

// Returns |path| unchanged in raw mode, for paths longer than twice kMaxListingLine, or when
// conversion fails. Otherwise it returns a view of *converted, so |converted| must outlive the
// returned view.
std::string_view ShownPath(std::string_view path, platform::NameEncoding names,
                           std::string* converted) {
  if (names == platform::NameEncoding::kRaw || path.size() > 2 * kMaxListingLine ||
      !platform::DiscNameToHost(path, names, converted)) {
    return path;
  }
  return *converted;
}

// Without --names, region 'J' selects Shift JIS and any other region selects Latin-1. An unknown
// value is refused with a --help hint.
bool ChooseNames(const std::string& value, bool given, char region,
                 platform::NameEncoding* names) {
  if (!given) {
    *names = region == 'J' ? platform::NameEncoding::kShiftJis : platform::NameEncoding::kLatin1;
  } else if (value == "raw") {
    *names = platform::NameEncoding::kRaw;
  } else if (value == "sjis") {
    *names = platform::NameEncoding::kShiftJis;
  } else if (value == "latin1") {
    *names = platform::NameEncoding::kLatin1;
  } else {
    ComplainTryHelp("--names takes raw, sjis or latin1, not '" + value + "'");
    return false;
  }
  return true;
}

}  // namespace command

namespace command {

// Prints one item per table entry, in TableWalk order. JSON items carry index, type and the path
// fields, plus size and offset for files. The long form right-aligns the size in ten columns, with
// "-" for directories; a 1234-byte file starts with six spaces, then "1234  ". Extra columns or
// JSON fields come from |extras| when set. Returns 1 as soon as a write fails.
int ListTable(const FileSystemTable& table, platform::NameEncoding names, bool json,
              bool long_list, const ListingExtras& extras) {
  Listing listing(json);
  TableWalk walk(table);
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    std::string converted;
    const std::string_view shown = ShownPath(entry.path, names, &converted);
    std::string item;
    if (json) {
      item = "{\"index\":" + std::to_string(entry.index) + ",\"type\":\"" +
             (entry.isDirectory ? "directory" : "file") + "\"," +
             JsonPathFields(entry.path, shown);
      if (!entry.isDirectory) {
        item += ",\"size\":" + std::to_string(entry.dataLength) +
                ",\"offset\":" + std::to_string(entry.dataOffset);
      }
      if (extras.jsonFields) item += extras.jsonFields(entry);
      item += "}";
    } else if (long_list) {
      // 32 bytes hold the 20 digits of the largest unsigned long long, the two spaces and the NUL.
      char size[32];
      if (entry.isDirectory) {
        snprintf(size, sizeof size, "%10s  ", "-");
      } else {
        snprintf(size, sizeof size, "%10llu  ", static_cast<unsigned long long>(entry.dataLength));
      }
      item = EscapedListingLine(size + (extras.columns ? extras.columns(entry) : std::string()),
                                shown);
    } else {
      item = EscapedListingLine("", shown);
    }
    if (!listing.Add(item)) return 1;
  }
  return listing.Finish() ? 0 : 1;
}

// Lists entries through nested archives too, with each entry's level. The long form's second
// column is "-" for plain entries. For an archive it shows the format name, followed by "/" and
// the compression name when the archive is compressed. JSON always gives both "archive" and
// "compression" for archives.
int ListDeep(const FileSystemTable& table, ImageReader& image, platform::NameEncoding names,
             bool json, bool long_list) {
  Listing listing(json);
  DeepBudget budget(image.Size());
  std::string error;
  bool written = true;
  const bool walked = WalkDeep(table, image, &budget, [&](const DeepEntry& deep) {
    const WalkEntry& entry = *deep.entry;
    std::string converted;
    const std::string_view shown = ShownPath(deep.path, names, &converted);
    std::string kind = "-";
    if (deep.isArchive) {
      kind = ArchiveFormatName(deep.format);
      if (deep.compression != ArchiveCompression::kNone) {
        kind += std::string("/") + ArchiveCompressionName(deep.compression);
      }
    }
    std::string item;
    if (json) {
      item = std::string("{\"type\":\"") + (entry.isDirectory ? "directory" : "file") + "\"," +
             JsonPathFields(deep.path, shown) + ",\"level\":" + std::to_string(deep.level);
      if (!entry.isDirectory) item += ",\"size\":" + std::to_string(entry.dataLength);
      if (deep.isArchive) {
        item += std::string(",\"archive\":\"") + ArchiveFormatName(deep.format) +
                "\",\"compression\":\"" + ArchiveCompressionName(deep.compression) + "\"";
      }
      item += "}";
    } else if (long_list) {
      char columns[64];
      snprintf(columns, sizeof columns, "%10s  %-10s  ",
               entry.isDirectory ? "-" : std::to_string(entry.dataLength).c_str(), kind.c_str());
      item = EscapedListingLine(columns, shown);
    } else {
      item = EscapedListingLine("", shown);
    }
    // The callback's result is also kept in |written|, so a failed write gives status 1 even if
    // the walk itself reports success.
    written = listing.Add(item);
    return written;
  }, &error);
  // The listing is finished before the walk's error is reported. The entries listed so far are
  // still written, and the complaint follows them.
  if (!listing.Finish() || !written) return 1;
  if (!walked) {
    Complain(EscapeControlBytes(error));
    return 1;
  }
  return 0;
}

// Writes one file's bytes to standard output. The file may sit inside nested archives. A terminal
// is refused unless |force| is set. The path is converted to the table's encoding, or looked up as
// typed when it has no form there. found.Source picks the reader that holds the file's bytes.
int CatFile(const FileSystemTable& table, ImageReader& image, const std::string& path,
            bool force, const char* where, platform::NameEncoding names) {
  if (!force && platform::IsTerminal(platform::StandardStream::kOutput)) {
    Complain("a file's bytes are not written to a terminal; redirect standard output "
             "(or use --force)");
    return 1;
  }
  std::string stored;
  if (!platform::HostNameToDisc(path, names, &stored)) stored = path;
  DeepBudget budget(image.Size());
  DeepLocation found;
  std::string error;
  if (!FindDeep(table, image, stored, &budget, &found, &error)) {
    Complain(EscapeControlBytes(path) + ": " + EscapeControlBytes(error) +
             (error == "not found" ? std::string(" in the ") + where : std::string()));
    return 1;
  }
  if (found.directory) {
    Complain(EscapeControlBytes(path) + ": a directory, not a file");
    return 1;
  }
  ImageReader& source = found.Source(image);
  platform::File out = platform::File::StandardOutput(&error);
  if (!out.IsOpen()) {
    Complain("cannot write to standard output: " + error);
    return 1;
  }
  // A copy can fail in two ways: an error, or fewer bytes than the entry's length. Both are
  // reported, and the second says how many bytes got through.
  const uint64_t copied = source.CopyTo(out, found.offset, found.length, &error);
  if (!error.empty()) {
    Complain("cannot copy " + EscapeControlBytes(path) + ": " + error);
    return 1;
  }
  if (copied < found.length) {
    Complain(EscapeControlBytes(path) + ": its data runs past the end of the " + where + " (" +
             std::to_string(copied) + " of " + std::to_string(found.length) + " bytes written)");
    return 1;
  }
  return 0;
}

// Each word splits at its first '=', so the path inside cannot contain '=' while the file name
// can. For example, "sys/a.bin=new.bin" gives path "sys/a.bin" and file "new.bin". An empty side
// on either end is refused. Each file is read whole into memory. An empty file is not read and
// gives empty data.
bool ReadPatches(const std::vector<std::string>& words, platform::NameEncoding names,
                 std::vector<ArchivePatch>* patches) {
  for (const std::string& word : words) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == word.size()) {
      Complain(EscapeControlBytes(word) + ": PATH=FILE is needed (the path inside, the file "
               "whose bytes go there)");
      return false;
    }
    const std::string file_path = word.substr(equals + 1);
    ArchivePatch patch;
    if (!platform::HostNameToDisc(word.substr(0, equals), names, &patch.path)) {
      Complain(EscapeControlBytes(word.substr(0, equals)) +
               ": the path has no form in the names' encoding (see --names)");
      return false;
    }
    std::string error;
    uint64_t size = 0;
    const platform::File file =
        platform::File::OpenForReading(file_path, platform::InputKind::kRegularFile, &error);
    if (!file.IsOpen() || !file.QuerySize(&size, &error)) {
      Complain("cannot open " + EscapeControlBytes(file_path) + ": " + error);
      return false;
    }
    // Sizes above 0xFFFFFFFF (4 GiB - 1) are refused before any memory is allocated.
    if (size > 0xFFFFFFFFu) {
      Complain(EscapeControlBytes(file_path) + ": more than a file inside can have (4 GiB - 1)");
      return false;
    }
    auto data = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
    if (size > 0 && file.ReadAt(0, data->data(), data->size(), &error) != data->size()) {
      Complain("cannot read " + EscapeControlBytes(file_path) + ": " +
               (error.empty() ? std::string("it was cut short") : error));
      return false;
    }
    patch.data = std::move(data);
    patches->push_back(std::move(patch));
  }
  return true;
}

namespace {

// A file's SHA-1, read in pieces from |source|; false when it cannot be read.
bool DigestOfRange(ImageReader& source, uint64_t offset, uint64_t length, std::string* digest,
                   std::string* error) {
  // Reads in pieces of at most 1 MiB (1 << 20 bytes), so memory stays bounded for large files. A
  // length of 0 allocates nothing, skips the loop, and gives the SHA-1 of empty input.
  platform::Digest sha1(platform::DigestKind::kSha1);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
  for (uint64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    if (source.ReadAt(offset + done, buffer.data(), want, error) != want) {
      // A short read with no error from the reader means the range ends beyond the source.
      if (error->empty()) *error = "its data runs past the end";
      return false;
    }
    sha1.Update(buffer.data(), want);
    done += want;
  }
  *digest = sha1.Finish();
  return true;
}

// Adds |table|'s entries below |prefix|, through archives with |deep|.
bool AddTable(const FileSystemTable& table, ImageReader& image, bool deep,
              const std::string& prefix, const std::string& name, DiffSide* side) {
  // Archives count as directories and get no digest. Their contents are added separately, under
  // paths that start with the archive's own path. Files are compared by size and SHA-1.
  auto add = [&](const WalkEntry& entry, ImageReader& source, std::string path,
                 bool is_archive) {
    DiffItem item;
    item.directory = entry.isDirectory || is_archive;
    if (!item.directory) {
      item.size = entry.dataLength;
      std::string cause;
      if (!DigestOfRange(source, entry.dataOffset, entry.dataLength, &item.digest, &cause)) {
        Complain(EscapeControlBytes(name) + ": " + EscapeControlBytes(path) + ": " + cause);
        return false;
      }
    }
    return side->Add(std::move(path), std::move(item), name);
  };
  if (!deep) {
    TableWalk walk(table);
    while (walk.Next()) {
      if (!add(walk.entry(), image, prefix + std::string(walk.entry().path), false)) return false;
    }
    return true;
  }
  DeepBudget budget(image.Size());
  bool ok = true;
  std::string error;
  const bool walked = WalkDeep(table, image, &budget, [&](const DeepEntry& entry) {
    ok = add(*entry.entry, *entry.source, prefix + entry.path, entry.isArchive);
    return ok;
  }, &error);
  // A failed add has already complained, so only a walk error that came with no failed add is
  // reported here.
  if (ok && !walked) Complain(EscapeControlBytes(name) + ": " + EscapeControlBytes(error));
  return ok && walked;
}

}  // namespace

// Path lengths add up across every Add on this side, and passing kMaxPathBytes stops collection.
// The limit is shown in MiB, as kMaxPathBytes >> 20. A repeated path replaces the earlier item,
// but its bytes still count toward the total.
bool DiffSide::Add(std::string path, DiffItem item, const std::string& name) {
  path_bytes_ += path.size();
  if (path_bytes_ > kMaxPathBytes) {
    Complain(EscapeControlBytes(name) + ": its paths add up to more than " +
             std::to_string(kMaxPathBytes >> 20) + " MiB (names nested deep above many entries)");
    return false;
  }
  items_[std::move(path)] = std::move(item);
  return true;
}

// Uses an empty prefix, so each entry keeps the path its walk gives it.
bool CollectTable(const FileSystemTable& table, ImageReader& image, bool deep,
                  const std::string& name, DiffSide* side) {
  return AddTable(table, image, deep, "", name, side);
}

// Scans a host directory into the same form as a table, so ReportDiff can compare the two. Each
// path is built as "/" plus the name, starting from "", so it reads like "/dir/file". |nodes|
// holds the chain from the root to the current child, which opener.Open uses to find the file. It
// is pushed before each child and popped after. With |deep|, a file that opens as a nested archive
// is added as a directory, with its table's entries below it.
bool CollectTree(const std::string& path, bool deep, platform::NameEncoding names,
                 DiffSide* side) {
  SourceNode tree;
  std::string error;
  ScanOptions scan;
  scan.names = names;
  if (!ScanTree(path, &tree, &error, scan)) {
    ComplainLines(error);
    return false;
  }
  TreeFileOpener opener(tree);
  std::vector<const SourceNode*> nodes;
  std::function<bool(const SourceNode&, const std::string&)> visit =
      [&](const SourceNode& dir, const std::string& at) {
        for (const SourceNode& child : dir.children) {
          const std::string child_path = at + "/" + child.name;
          nodes.push_back(&child);
          DiffItem item;
          item.directory = child.directory;
          bool ok = true;
          if (child.directory) {
            // A directory is added before its children, and a failure in either stops the walk.
            ok = side->Add(child_path, item, path) && visit(child, child_path);
          } else {
            platform::File file = opener.Open(nodes, &error);
            if (!file.IsOpen()) {
              Complain(EscapeControlBytes(error));
              ok = false;
            } else {
              OpenFileImage bytes(file, child.size);
              NestedArchive nested;
              DeepBudget budget(child.size);
              std::string cause;
              const NestedResult opened =
                  deep ? OpenNestedArchive(bytes, 0, child.size, &budget, &nested, &cause)
                       : NestedResult::kNotAnArchive;
              if (opened == NestedResult::kOpened) {
                item.directory = true;
                // |inner| reads |nested|'s bytes, which stay alive through AddTable because
                // |nested| lives until the end of this branch.
                MemoryImage inner(nested.bytes.data(), nested.bytes.size());
                ok = side->Add(child_path, item, path) &&
                     AddTable(nested.archive.table, inner, true, child_path, child.path, side);
              } else if (opened == NestedResult::kDamaged) {
                Complain(EscapeControlBytes(child.path) + ": its archive cannot be read: " +
                         EscapeControlBytes(cause));
                ok = false;
              } else if (!DigestOfRange(bytes, 0, child.size, &item.digest, &cause)) {
                Complain(EscapeControlBytes(child.path) + ": cannot read: " +
                         EscapeControlBytes(cause));
                ok = false;
              } else {
                item.size = child.size;
                ok = side->Add(child_path, item, path);
              }
            }
          }
          nodes.pop_back();
          if (!ok) return false;
        }
        return true;
      };
  return visit(tree, "");
}

// Walks the two sorted path lists together, comparing path strings byte by byte. For example, a =
// {"/x", "/y"} and b = {"/y", "/z"} reports "/x" removed, "/z" added, and "/y" changed only if its
// kind, size or digest differ. Returns 0 when the sides match, 1 when they differ, and 2 when the
// output cannot be written.
int ReportDiff(const DiffSide& a, const DiffSide& b, bool json, platform::NameEncoding names) {
  // Both sides in path order, walked together: each path is added,
  // removed or changed (another kind, size or bytes), in that order.
  std::vector<std::string> added, removed, changed;
  std::string lines;
  auto report = [&](const std::string& path, std::vector<std::string>* kind,
                    const char* label) {
    std::string converted;
    const std::string shown(ShownPath(path, names, &converted));
    if (json) {
      kind->push_back(shown);
    } else {
      lines += EscapedListingLine(label, shown) + "\n";
    }
  };
  auto at = a.items().begin(), a_end = a.items().end();
  auto bt = b.items().begin(), b_end = b.items().end();
  bool same = true;
  while (at != a_end || bt != b_end) {
    if (bt == b_end || (at != a_end && at->first < bt->first)) {
      report(at->first, &removed, "removed  ");
      ++at;
    } else if (at == a_end || bt->first < at->first) {
      report(bt->first, &added, "added    ");
      ++bt;
    } else {
      const DiffItem& x = at->second;
      const DiffItem& y = bt->second;
      if (x.directory != y.directory || x.size != y.size || x.digest != y.digest) {
        report(at->first, &changed, "changed  ");
        same = false;
      }
      ++at;
      ++bt;
      continue;
    }
    // Only the added and removed branches get here, because a matched pair continues above.
    same = false;
  }
  std::string out = lines;
  if (json) {
    auto array = [](const std::vector<std::string>& paths) {
      std::string text = "[";
      // Once text is longer than the opening "[", an element is already in place, so a comma comes
      // first.
      for (const std::string& path : paths) text += (text.size() > 1 ? "," : "") + JsonString(path);
      return text + "]";
    };
    out = std::string("{\"same\":") + (same ? "true" : "false") + ",\"added\":" +
          array(added) + ",\"removed\":" + array(removed) + ",\"changed\":" +
          array(changed) + "}\n";
  }
  if (!Print(out)) return 2;
  return same ? 0 : 1;
}

// The directory is returned even when it failed to open, so the caller must check IsOpen. The
// complaint has already been made.
platform::Directory CreateOutputDirectory(const std::string& path) {
  std::string error;
  platform::Directory dir = platform::Directory::CreateOrOpen(path, &error);
  if (!dir.IsOpen()) {
    Complain("cannot create output directory " + EscapeControlBytes(path) + ": " + error);
  }
  return dir;
}

// Progress lines are printed only when |verbose| is set. A failed write clears |ok|, but the
// console gives no way to stop, so extraction goes on. The paths in |deep_paths| are used only
// when |deep| is set. Any entry not extracted whole makes the result false.
bool ExtractEntries(const FileSystemTable& table, ImageReader& image,
                    const platform::Directory& root, const ExtractOptions& options,
                    bool verbose, bool deep, const DeepPaths& deep_paths) {
  bool ok = true;
  const ExtractConsole console{
      [&](std::string_view line) {
        if (verbose && !Print(std::string(line) + "\n")) ok = false;
      },
      [](std::string_view text) { Complain(text); }};
  DeepBudget budget(image.Size());
  const size_t failures =
      deep ? ExtractTreeDeep(table, image, root, console, options, &budget, deep_paths.paths)
           : ExtractTree(table, image, root, console, options);
  if (failures > 0) {
    Complain(std::to_string(failures) + " entries were not extracted whole");
    ok = false;
  }
  return ok;
}

// Returns true, and complains, only when the output is "-" and standard output is a terminal. A
// named output file is never refused here.
bool RefuseTerminalOutput(const std::string& out, const char* what) {
  if (out != "-" || !platform::IsTerminal(platform::StandardStream::kOutput)) return false;
  Complain(std::string(what) + " is not written to a terminal; redirect standard output");
  return true;
}

// Goes to standard error, so standard output carries only the written data when |out| is "-".
void SayWrote(const std::string& out, const std::string& details) {
  platform::WriteStderr(std::string(program_name) + ": wrote " +
                        (out == "-" ? std::string("standard output") : EscapeControlBytes(out)) +
                        ": " + details + "\n");
}

}  // namespace command

namespace command {

// Explains why the input is not what was wanted. It checks the leading bytes against the table in
// order, and the first match wins. Each magic prefix is compared only when |count| bytes cover it.
// Without a match it looks for a disc's magic word at a fixed offset, and finally gives a general
// refusal that depends on |wanted|.
std::string DescribeOther(const uint8_t* head, size_t count, Wanted wanted) {
  const bool disc = wanted == Wanted::kDiscImage;
  auto starts = [&](std::string_view magic) {
    return count >= magic.size() && std::memcmp(head, magic.data(), magic.size()) == 0;
  };
  // Fills the Yaz0 and Yay0 messages, which depend on what the caller wanted.
  const std::string not_wanted = disc ? "not a disc image" : "not an archive";
  // (discpack reads the disc containers itself: only arcpack meets them here.)
  const std::string containers = ", not an archive (discpack reads disc images)";
  const struct {
    std::string_view magic;
    std::string what;
  } known[] = {
      {std::string_view("\x1f\x8b", 2), "gzip data: decompress it first (gunzip)"},
      {std::string_view("\x28\xb5\x2f\xfd", 4), "zstd data: decompress it first (unzstd)"},
      {std::string_view("\xfd" "7zXZ\0", 6), "xz data: decompress it first (unxz)"},
      {std::string_view("BZh", 3), "bzip2 data: decompress it first (bunzip2)"},
      {std::string_view("PK\x03\x04", 4),
       std::string("a zip archive: take the ") + (disc ? "image" : "file") + " out of it first"},
      {std::string_view("CISO", 4), "a CISO disc container" + containers},
      {std::string_view("\x01\xc0\x0b\xb1", 4), "a GCZ disc container" + containers},
      {std::string_view("WIA\x01", 4), "a WIA disc container" + containers},
      {std::string_view("RVZ\x01", 4), "an RVZ disc container" + containers},
      {std::string_view("Yaz0", 4), "a Yaz0 stream, " + not_wanted + " (kelp -d unpacks it)"},
      {std::string_view("Yay0", 4), "a Yay0 stream, " + not_wanted + " (kelp -d unpacks it)"},
      {std::string_view("RARC", 4), "a RARC archive, not a disc image (use arcpack)"},
      {std::string_view("\x55\xaa\x38\x2d", 4), "a U8 archive, not a disc image (use arcpack)"},
      {std::string_view("SARC", 4), "a SARC archive, not a disc image (use arcpack)"},
  };
  // The compression and container formats come first, so an input with a known prefix never
  // reaches the disc checks.
  for (const auto& entry : known) {
    if (starts(entry.magic)) return entry.what;
  }
  // Discs carry a magic word at 0x1C (GameCube) or 0x18 (Wii).
  const auto word_at = [&](size_t offset) {
    // Words are read big-endian. A head too short for the offset yields 0, so short inputs fall
    // through to the final message.
    return count >= offset + 4 ? LoadBigEndian32(head + offset) : 0;
  };
  if (word_at(0x18) == 0x5D1C9EA3) {
    return disc ? "a Wii disc image, which discpack does not read (only GameCube discs)"
                : "a Wii disc image, not an archive";
  }
  // The GameCube magic is checked only when an archive is wanted.
  if (!disc && word_at(0x1C) == 0xC2339F3D) {
    return "a GameCube disc image, not an archive (use discpack)";
  }
  return disc ? "not a GameCube disc image (no disc magic word at 0x1c)"
              : "not a RARC, U8 or SARC archive (no archive magic word at its start)";
}

}  // namespace command
