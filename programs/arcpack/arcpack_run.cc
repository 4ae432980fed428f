// SPDX-License-Identifier: MIT
#include "arcpack/arcpack_run.h"

#include <stdio.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_build.h"
#include "codec/stream.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "common/numbers.h"
#include "command/command.h"
#include "tree/image_reader.h"
#include "tree/table_walk.h"
#include "tree/tree_extract.h"
#include "tree/tree_scan.h"
#include "platform/platform.h"

namespace {

// The line printed for -V; the version text is joined to the literals at compile time from
// GAMEDATA_VERSION.
constexpr char kVersion[] = "arcpack " GAMEDATA_VERSION " (RARC, U8 and SARC archives)\n";

// Printed for -h. Its commands must stay in step with the table that RunArcpack hands to
// command::RunCommands, which holds list, info, extract, cat, build, replace and diff.
constexpr char kUsage[] =
    "usage: arcpack COMMAND [ARGS]\n"
    "\n"
    "  list ARCHIVE... [-l] [--json] [--deep]\n"
    "                                   every entry's path, in the archive's\n"
    "                                   order; -l adds sizes; --deep goes\n"
    "                                   through archives inside the archive\n"
    "  info ARCHIVE... [--json]         format, compression, counts and sizes\n"
    "  extract ARCHIVE [PATH...] [-C DIR] [-v] [-k | --skip-old-files] [--deep]\n"
    "                                   the tree, or the given paths (a\n"
    "                                   directory takes its subtree), into DIR\n"
    "                                   (default ARCHIVE_dir); files already\n"
    "                                   there are replaced, or with -k\n"
    "                                   (--keep-old-files) refused, or with\n"
    "                                   --skip-old-files kept; with --deep a\n"
    "                                   file holding an archive becomes a\n"
    "                                   directory of its tree (8 levels deep)\n"
    "  cat ARCHIVE PATH [--force]       the file's bytes on standard output\n"
    "                                   (not a terminal unless --force); PATH\n"
    "                                   may go through archives inside\n"
    "  build TREE OUT --from ARCHIVE [BUILD OPTIONS]\n"
    "                                   TREE (an extraction of ARCHIVE, maybe\n"
    "                                   changed, maybe --deep) put back into\n"
    "                                   ARCHIVE's form: unchanged, the very\n"
    "                                   same file; OUT may be ARCHIVE itself\n"
    "  build DIR OUT [--format=rarc|u8|sarc] [--root=NAME]\n"
    "        [--endian=big|little] [BUILD OPTIONS]\n"
    "                                   a new archive (RARC unless u8 or\n"
    "                                   sarc; a SARC big-endian unless little)\n"
    "                                   of DIR's content\n"
    "\n"
    "  replace ARCHIVE OUT PATH=FILE... the archive with each PATH (through\n"
    "                                   archives inside too) replaced or added\n"
    "                                   with FILE's bytes, compressed as it\n"
    "                                   was; OUT may be ARCHIVE\n"
    "  diff A B [--deep] [--json]       the paths added, removed or changed\n"
    "                                   from A to B (archives, or a tree as\n"
    "                                   extract writes it); --deep looks\n"
    "                                   inside archives; status 0 when the\n"
    "                                   same, 1 when not, 2 on trouble\n"
    "\n"
    "ARCHIVE is RARC, U8 or SARC, raw or compressed with Yaz0 or Yay0 (told\n"
    "by content). A SARC file stored without a name is extracted as\n"
    "_unnamed_HASH (8 hex digits) at the archive's top.\n"
    "\n"
    "Build options:\n"
    "  --compress=yaz0|yay0|none  how OUT is compressed (default: as ARCHIVE\n"
    "                    was; for a new archive Yaz0 when OUT ends in .szs,\n"
    "                    Yay0 when it ends in .szp, else none)\n"
    "  --best            the smallest stream there is (slower)\n"
    "  -L, --dereference follow links that stay inside the tree\n"
    "  --force           build from a tree holding fewer than half of\n"
    "                    ARCHIVE's files (else refused as the wrong folder)\n"
    "  -q, --quiet       no summary line\n"
    "OUT - writes the archive to standard output.\n"
    "\n"
    "  --names=raw|sjis|latin1  how the names are stored (every command):\n"
    "                    as Shift-JIS or Latin-1, shown and written as UTF-8,\n"
    "                    or as raw bytes (the default)\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "Options that take a value take it after = or a space.\n"
    "\n"
    "Exit status: 0 when everything went well, 1 otherwise.\n";

using command::Complain;
using command::ComplainLines;
using command::Print;

// Filled by ParseArguments: each flag is set true when given, each valued option keeps its text,
// and every other word stays in |words> in the order it came, so the commands read their operands
// by position.
struct Arguments {
  std::vector<std::string> words;
  bool json = false;
  bool longList = false;
  bool verbose = false;
  bool quiet = false;
  bool best = false;
  bool dereference = false;
  bool force = false;     // --force
  bool deep = false;      // --deep
  // Set when --names is given at all, so that an empty value is told apart from no option; NamesOf
  // falls back to raw only when this is false.
  bool hasNames = false;
  std::string names;      // --names
  bool keepOld = false;   // -k, --keep-old-files
  bool skipOld = false;   // --skip-old-files
  std::string directory;  // -C
  std::string from;       // --from
  std::string compress;   // --compress
  std::string format;     // --format
  std::string endian;     // --endian
  // Set when --root is given, so that an empty --root= can be refused by Build instead of being
  // taken as no root.
  bool hasRoot = false;
  std::string root;       // --root
};

// The first list holds the flags that take no value, the second the options that do; --root and
// --names also carry a presence field. Words that are no option go to |words| in order.
bool ParseArguments(const std::vector<std::string>& args, Arguments* parsed,
                    std::string* error) {
  return command::ParseOptions(args,
                               {{{"--json"}, &parsed->json},
                                {{"-l"}, &parsed->longList},
                                {{"-v", "--verbose"}, &parsed->verbose},
                                {{"-k", "--keep-old-files"}, &parsed->keepOld},
                                {{"--skip-old-files"}, &parsed->skipOld},
                                {{"-q", "--quiet"}, &parsed->quiet},
                                {{"--best"}, &parsed->best},
                                {{"-L", "--dereference"}, &parsed->dereference},
                                {{"--force"}, &parsed->force},
                                {{"--deep"}, &parsed->deep}},
                               {{"-C", &parsed->directory},
                                {"--from", &parsed->from},
                                {"--compress", &parsed->compress},
                                {"--format", &parsed->format},
                                {"--endian", &parsed->endian},
                                {"--root", &parsed->root, &parsed->hasRoot},
                                {"--names", &parsed->names, &parsed->hasNames}},
                               &parsed->words, error);
}

// An archive file read, unwrapped and parsed.
struct OpenArchive {
  // The length of the input as read, before any unwrapping. For standard input it is the count of
  // bytes read; it is set only when reading succeeded.
  uint64_t fileSize = 0;
  // Set by UnwrapArchive from the stream's header; it stays kNone for a raw archive.
  ArchiveCompression compression = ArchiveCompression::kNone;
  std::vector<uint8_t> bytes;  // the archive, unwrapped
  // Filled only when DetectStream finds a compressed stream. Build and Replace use it to write or
  // patch the file exactly as it was read; for a raw archive it stays empty and |bytes| stands for
  // the file.
  std::vector<uint8_t> file;   // the file as read, when it was compressed
  // Parsed from |bytes|; its table is what every command walks.
  Archive archive;

  // The archive's bytes from standard input ("-"), read whole as archives
  // are; false, said, when they cannot be or are more than an archive has.
  bool ReadStandardInput(std::vector<uint8_t>* content) {
    // Reading an archive from a terminal would wait on typed input, so it is refused before any
    // read.
    if (platform::IsTerminal(platform::StandardStream::kInput)) {
      Complain("-: an archive is not read from a terminal");
      return false;
    }
    // Set before the first read, so the bytes are taken as they come.
    platform::SetStandardInputBinary();
    // 65,536 bytes on the stack, read again and again and appended, since the length of standard
    // input is not known in advance.
    uint8_t buffer[1 << 16];
    std::string cause;
    for (;;) {
      const size_t got = platform::ReadStdin(buffer, sizeof buffer, &cause);
      // A read of nothing ends the loop both at end of input and on failure; |cause| tells the two
      // apart after the loop.
      if (got == 0) break;
      // Checked before appending, so |content| never grows past kMaxArchiveSize. For example, with
      // the limit minus 10 already held and 16 more bytes read, the sum passes the limit and
      // nothing is appended.
      if (content->size() + got > kMaxArchiveSize) {
        Complain("-: more than an archive can have (4 GiB - 1)");
        return false;
      }
      content->insert(content->end(), buffer, buffer + got);
    }
    // A cause left by the last read means the input failed part way, and the partial bytes are not
    // used.
    if (!cause.empty()) {
      Complain("cannot read standard input: " + cause);
      return false;
    }
    fileSize = content->size();
    return true;
  }

  bool Open(const std::string& path) {
    // Messages name standard input "(stdin)" and escape control bytes in a path, so that a name
    // cannot upset the terminal.
    const std::string shown = path == "-" ? "(stdin)" : EscapeControlBytes(path);
    std::string error;
    std::vector<uint8_t> content;
    if (path == "-") {
      if (!ReadStandardInput(&content)) return false;
    } else {
      const platform::File file =
          platform::File::OpenForReading(path, platform::InputKind::kRegularFile, &error);
      // The file is opened only as a regular file, and its size must be known before anything is
      // allocated.
      if (!file.IsOpen() || !file.QuerySize(&fileSize, &error)) {
        Complain("cannot open archive " + shown + ": " + error);
        return false;
      }
      // Checked before the resize, so a file too large for any archive takes no memory.
      if (fileSize > kMaxArchiveSize) {
        Complain(shown + ": " + std::to_string(fileSize) +
                 " bytes, more than an archive can have (4 GiB - 1)");
        return false;
      }
      content.resize(static_cast<size_t>(fileSize));
      // A read that returns fewer bytes than the size queried fails. When no error was given, the
      // file was shorter than its size said, which is what "cut short" reports.
      if (file.ReadAt(0, content.data(), content.size(), &error) != content.size()) {
        Complain("cannot read archive " + shown + ": " +
                 (error.empty() ? std::string("it was cut short") : error));
        return false;
      }
    }
    StreamFormat stream;
    // The compressed file is copied here because UnwrapArchive takes |content| by move just after.
    // The copy is made only when a stream is detected, so a raw archive is not held twice.
    if (DetectStream(content.data(), content.size(), &stream)) file = content;
    // On success |bytes| holds the raw archive and |compression| says how it was wrapped.
    if (!UnwrapArchive(std::move(content), &compression, &bytes, &error)) {
      Complain("damaged archive " + shown + ": " + error);
      return false;
    }
    // The image only views |bytes|, so |bytes| must not change while |archive| is read from it.
    MemoryImage image(bytes.data(), bytes.size());
    // rfind with a start of 0 tests whether |error| begins with "not a ", the form of error that
    // says the input is no archive at all.
    if (!ReadArchive(image, &archive, &error)) {
      // A file that is no archive at all is told what it is instead.
      Complain(error.rfind("not a ", 0) == 0
                   ? shown + ": " +
                         command::DescribeOther(bytes.data(), bytes.size(),
                                                command::Wanted::kArchive)
                   : "damaged archive " + shown + ": " + error);
      return false;
    }
    return true;
  }
};

// HexDigits gives |digits| digits, and this adds the "0x" prefix. Listings and info use it so that
// each field keeps a fixed width.
std::string Hex(uint64_t value, int digits) { return "0x" + HexDigits(value, digits); }

// Declared ahead so that List can hand it to ForEachInput.
int ListOne(const Arguments& args, const std::string& path);

// ListOne runs once for each archive named, and command::ForEachInput joins the statuses. The
// usage text is what it reports for a bad call.
int List(const Arguments& args) {
  return command::ForEachInput(
      args.words, args.json, "usage: arcpack list ARCHIVE... [-l] [--json] [--deep]",
      [&](const std::string& path) { return ListOne(args, path); });
}

// The names' encoding: --names, else raw (an archive says nothing of the
// region it was made for).
bool NamesOf(const Arguments& args, platform::NameEncoding* names) {
  // An archive does not record its names' encoding, so raw bytes are used unless --names says
  // otherwise.
  if (!args.hasNames) {
    *names = platform::NameEncoding::kRaw;
    return true;
  }
  return command::ChooseNames(args.names, true, 0, names);
}

// The names are checked before the archive is read, so a bad --names fails without opening
// anything.
int ListOne(const Arguments& args, const std::string& path) {
  platform::NameEncoding names;
  if (!NamesOf(args, &names)) return 1;
  OpenArchive open;
  if (!open.Open(path)) return 1;
  const Archive& archive = open.archive;
  command::ListingExtras extras;
  // The lambdas capture |archive| by reference. They are only called inside ListTable below, while
  // |open| is still alive. entry.index picks the entry's attributes.
  if (archive.format == ArchiveFormat::kRarc) {
    // A RARC entry's id and flags.
    extras.columns = [&](const WalkEntry& entry) {
      const RarcAttributes& attributes = archive.attributes[entry.index];
      // A directory gets six spaces' worth, "     -", the same width as "0x" plus 4 digits, so the
      // flag column stays aligned.
      return (entry.isDirectory ? std::string("     -") : Hex(attributes.fileId, 4)) + "  " +
             Hex(attributes.flags, 2) + "  ";
    };
    extras.jsonFields = [&](const WalkEntry& entry) {
      const RarcAttributes& attributes = archive.attributes[entry.index];
      // A directory has no file id, so its JSON object leaves out "id" and keeps only "flags".
      return (entry.isDirectory ? std::string() : ",\"id\":" + Number(attributes.fileId)) +
             ",\"flags\":" + Number(attributes.flags);
    };
  }
  if (archive.format == ArchiveFormat::kSarc) {
    // A SARC file's name hash and the boundary its data starts on.
    extras.columns = [&](const WalkEntry& entry) {
      // Twenty characters, the same as a file's columns: "0x" plus 8 digits (10), two spaces, "0x"
      // plus 4 digits (6), and two spaces.
      if (entry.isDirectory) return std::string("         -       -  ");
      const SarcAttributes& attributes = archive.sarcFiles[entry.index];
      return Hex(attributes.hash, 8) + "  " + Hex(attributes.alignment, 4) + "  ";
    };
    extras.jsonFields = [&](const WalkEntry& entry) {
      // A directory adds no fields here; "hash", "alignment" and "named" belong to files only.
      if (entry.isDirectory) return std::string();
      const SarcAttributes& attributes = archive.sarcFiles[entry.index];
      return ",\"hash\":" + Number(attributes.hash) + ",\"alignment\":" +
             Number(attributes.alignment) + ",\"named\":" + (attributes.named ? "true" : "false");
    };
  }
  // A deep listing goes through ListDeep, which takes no extras, so RARC ids and SARC hashes are
  // not shown with --deep.
  if (args.deep) {
    MemoryImage image(open.bytes.data(), open.bytes.size());
    // The image is over the unwrapped bytes, so archives stored inside can be read from it.
    return command::ListDeep(archive.table, image, names, args.json, args.longList);
  }
  return command::ListTable(archive.table, names, args.json, args.longList, extras);
}

int InfoOne(const Arguments& args, const std::string& path);

int Info(const Arguments& args) {
  return command::ForEachInput(
      args.words, args.json, "usage: arcpack info ARCHIVE... [--json]",
      [&](const std::string& path) { return InfoOne(args, path); });
}

// Counts are gathered by walking the whole table once. Each file adds its dataLength to the byte
// total, so the total is the sum of the file contents and not the archive's size.
int InfoOne(const Arguments& args, const std::string& path) {
  OpenArchive open;
  if (!open.Open(path)) return 1;
  const Archive& archive = open.archive;
  uint64_t files = 0, directories = 0, file_bytes = 0;
  TableWalk walk(archive.table);
  while (walk.Next()) {
    if (walk.entry().isDirectory) {
      ++directories;
    } else {
      ++files;
      file_bytes += walk.entry().dataLength;
    }
  }
  // RARC and SARC each add fields of their own; a U8 archive gets only the common ones.
  const bool rarc = archive.format == ArchiveFormat::kRarc;
  const bool sarc = archive.format == ArchiveFormat::kSarc;
  // Worked out for every format but shown only for a SARC.
  const std::string byte_order = archive.sarc.littleEndian ? "little-endian" : "big-endian";
  // Shown only for a RARC.
  const std::string id_mode = archive.idsAreIndices ? "entry indices" : "numbered";
  std::string out;
  // The JSON is built by concatenation. The root name passes through JsonString, while the format
  // and compression names are the library's fixed names.
  if (args.json) {
    out = std::string("{\"format\":\"") + ArchiveFormatName(archive.format) +
          "\",\"compression\":\"" + ArchiveCompressionName(open.compression) +
          "\",\"fileSize\":" + Number(open.fileSize) + ",\"archiveSize\":" +
          Number(open.bytes.size()) + ",\"files\":" + Number(files) +
          ",\"directories\":" + Number(directories) + ",\"fileBytes\":" + Number(file_bytes);
    if (rarc) {
      out += ",\"rootName\":" + JsonString(archive.rootName) + ",\"fileIds\":\"" + id_mode +
             "\",\"nextFreeId\":" + Number(archive.nextFreeId) + ",\"mramSize\":" +
             Number(archive.mramSize) + ",\"aramSize\":" + Number(archive.aramSize) +
             ",\"dvdSize\":" + Number(archive.dvdSize);
    }
    if (sarc) {
      out += ",\"byteOrder\":\"" + byte_order + "\",\"hashMultiplier\":" +
             Number(archive.sarc.multiplier) + ",\"signedHash\":" +
             (archive.sarc.signedHash ? "true" : "false") + ",\"wrongHashes\":" +
             Number(archive.wrongHashes) + ",\"version\":" + Number(archive.sarc.version) +
             ",\"dataOffset\":" + Number(archive.dataOffset) + ",\"largestAlignment\":" +
             Number(archive.largestAlignment);
    }
    out += "}\n";
  } else {
    // The labels are padded to one width, so the values line up in a column.
    out = std::string("format:             ") + ArchiveFormatName(archive.format) + "\n" +
          "compression:        " + ArchiveCompressionName(open.compression) + "\n" +
          "file size:          " + Number(open.fileSize) + "\n" +
          "archive size:       " + Number(open.bytes.size()) + "\n" +
          "files:              " + Number(files) + "\n" +
          "directories:        " + Number(directories) + "\n" +
          "file bytes:         " + Number(file_bytes) + "\n";
    if (rarc) {
      out += "root name:          " + EscapeControlBytes(archive.rootName) + "\n" +
             "file IDs:           " + id_mode + " (next free " + Number(archive.nextFreeId) +
             ")\n" + "MRAM size:          " + Number(archive.mramSize) + "\n" +
             "ARAM size:          " + Number(archive.aramSize) + "\n" +
             "DVD size:           " + Number(archive.dvdSize) + "\n";
    }
    if (sarc) {
      out += "byte order:         " + byte_order + "\n" +
             "hash multiplier:    " + Hex(archive.sarc.multiplier, 2) +
             (archive.sarc.signedHash ? " (names hashed as signed bytes)" : "") + "\n" +
             "version:            " + Hex(archive.sarc.version, 4) + "\n" +
             "data offset:        " + Hex(archive.dataOffset, 4) + "\n" +
             "largest alignment:  " + Hex(archive.largestAlignment, 1) + "\n";
      // The text form shows the count of wrong name hashes only when there are any; the JSON form
      // always carries it.
      if (archive.wrongHashes > 0) {
        out += "wrong name hashes:  " + Number(archive.wrongHashes) + "\n";
      }
    }
  }
  // A failed write to standard output turns into status 1.
  return Print(out) ? 0 : 1;
}

// Says so when the default output folder of an extraction lands in the
// files/ folder of a disc tree that extract --sys wrote (a sys/boot.bin
// beside it): the next discpack build of that tree would pack the
// extraction into the disc.
void WarnInsideDiscTree(const std::string& archive, const std::string& out) {
  // The error_code overloads are used so that no exception escapes. A path that cannot be resolved
  // just skips the note.
  std::error_code failed;
  // u8path takes the name as UTF-8. weakly_canonical resolves the part that exists, so parents can
  // be climbed even when the archive path has "..".
  std::filesystem::path at = std::filesystem::weakly_canonical(
      std::filesystem::u8path(archive), failed);
  if (failed) return;
  // Capped at 256 levels, and it stops at the filesystem root, whose parent_path is itself.
  for (int level = 0; level < 256 && at.has_parent_path() && at.parent_path() != at; ++level) {
    at = at.parent_path();
    // For an archive at /d/files/a/x.arc, the first step gives /d/files/a and the second /d/files.
    // Its name is "files", so /d/sys/boot.bin is looked for. The default output sits beside the
    // archive, so the archive's path is what is checked.
    if (at.filename() == "files" &&
        platform::InspectPath((at.parent_path() / "sys" / "boot.bin").u8string()) ==
            platform::EntryKind::kFile) {
      Complain("note: " + EscapeControlBytes(out) + " lies in the disc tree " +
               EscapeControlBytes(at.parent_path().u8string()) +
               ", whose next build would pack it into the disc: extract elsewhere with -C");
      return;
    }
  }
}

// An extraction needs only the archive path; any further words are paths to select.
int Extract(const Arguments& args) {
  if (args.words.empty()) {
    Complain(
        "usage: arcpack extract ARCHIVE [PATH...] [-C DIR] [-v] [-k | --skip-old-files] [--deep]");
    return 1;
  }
  const std::string& path = args.words[0];
  // The default folder comes from the archive's name, which standard input lacks, so -C is
  // required.
  if (path == "-" && args.directory.empty()) {
    Complain("-: an archive read from standard input has no name to make a folder from: "
             "name it with -C");
    return 1;
  }
  OpenArchive open;
  if (!open.Open(path)) return 1;
  // The paths asked for that the archive holds; only they (and the
  // directories on the way to them) are written, so a path that is not
  // there leaves no directory behind.
  PathSelection selection;
  // Cleared when a step reports trouble. The run then ends with status 1 even if other entries
  // were written.
  bool ok = true;
  platform::NameEncoding names;
  if (!NamesOf(args, &names)) return 1;
  MemoryImage image(open.bytes.data(), open.bytes.size());
  command::DeepPaths deep_paths;  // with --deep, paths may go through archives inside
  // With --deep the image is passed, so that selected paths may lead into archives stored inside.
  // Otherwise it is null and paths stop at this archive's table.
  if (!command::SelectPaths(open.archive.table, args.words, "archive", &selection, &ok, names,
                            args.deep ? &image : nullptr, &deep_paths)) {
    return 1;
  }
  // When nothing was found to write, the run fails before any output folder is made, so a mistyped
  // path leaves no empty folder.
  if (!deep_paths.any) return 1;  // nothing to write: no directory is made
  // For example, "stage.arc" is extracted into "stage.arc_dir" unless -C names a folder.
  const std::string dir_path = args.directory.empty() ? path + "_dir" : args.directory;
  // Only the default location is checked; a folder given with -C is taken as chosen.
  if (args.directory.empty()) WarnInsideDiscTree(path, dir_path);
  const platform::Directory top = command::CreateOutputDirectory(dir_path);
  if (!top.IsOpen()) return 1;
  ExtractOptions options;
  options.container = "archive";
  options.names = names;
  // Only the selected entries, and the directories on the way to them, pass this filter.
  options.include = selection.Filter();
  // Turns -k or --skip-old-files into the rule for files already there; ChooseExistingFiles may
  // refuse the pair.
  if (!command::ChooseExistingFiles(args.keepOld, args.skipOld, &options.existing)) return 1;
  if (!command::ExtractEntries(open.archive.table, image, top, options, args.verbose, args.deep,
                               deep_paths)) {
    ok = false;
  }
  return ok ? 0 : 1;
}

int Cat(const Arguments& args) {
  // Exactly the archive and one path; PATH may go through archives stored inside.
  if (args.words.size() != 2) {
    Complain("usage: arcpack cat ARCHIVE PATH");
    return 1;
  }
  platform::NameEncoding names;
  if (!NamesOf(args, &names)) return 1;
  OpenArchive open;
  if (!open.Open(args.words[0])) return 1;
  MemoryImage image(open.bytes.data(), open.bytes.size());
  // Without --force, CatFile is given false for writing to a terminal, as the usage says.
  return command::CatFile(open.archive.table, image, args.words[1], args.force, "archive", names);
}

// For example, "a.szs" and ".szs": 5 >= 4, and the last 4 bytes compare equal. The test is
// case-sensitive, so ".SZS" does not match. An empty |end| always matches.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The compression --compress names; false, said, for an unknown one.
bool ParseCompression(const std::string& name, ArchiveCompression* compression) {
  // Only the exact lowercase names are accepted.
  if (name == "yaz0") {
    *compression = ArchiveCompression::kYaz0;
  } else if (name == "yay0") {
    *compression = ArchiveCompression::kYay0;
  } else if (name == "none") {
    *compression = ArchiveCompression::kNone;
  } else {
    Complain("--compress=" + EscapeControlBytes(name) + ": yaz0, yay0 or none is needed");
    return false;
  }
  return true;
}

// Writes |bytes| as |out| (replaced only when whole) or to standard output.
bool WriteOut(const std::string& out, const std::vector<uint8_t>& bytes) {
  std::string error;
  if (out == "-") {
    // For "-" the bytes go to standard output with no temporary file.
    platform::File file = platform::File::StandardOutput(&error);
    if (!file.IsOpen() || !file.WriteAll(bytes.data(), bytes.size(), &error)) {
      Complain("cannot write to standard output: " + error);
      return false;
    }
    return true;
  }
  platform::NewFile file;
  // Each step runs only when the one before succeeded, so Commit is reached only after every byte
  // was written.
  if (!file.CreateAtPath(out, &error) ||
      !file.file().WriteAll(bytes.data(), bytes.size(), &error) || !file.Commit(&error)) {
    Complain("cannot write " + EscapeControlBytes(out) + ": " + error);
    return false;
  }
  return true;
}

// The base name of the directory |path| names, for a new archive's root.
std::string BaseName(std::string path, platform::NameEncoding names) {
  // The base name is taken after the last '/' or '\', so both kinds of separator work. For
  // example, "data\\stage" gives "stage".
  path = platform::TrimPathEnd(path);
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path with no usable last part, such as "." or "..", names the root "root".
  if (name.empty() || name == "." || name == "..") name = "root";
  std::string archive_name;
  // When the name has no form in the chosen encoding, the host name is kept as it is.
  return platform::HostNameToDisc(name, names, &archive_name) ? archive_name : name;
}

int Build(const Arguments& args) {
  if (args.words.size() != 2) {
    Complain("usage: arcpack build TREE OUT --from ARCHIVE, or arcpack build DIR OUT");
    return 1;
  }
  const std::string& in = args.words[0];
  const std::string& out = args.words[1];
  ArchiveCompression compression = ArchiveCompression::kNone;
  // With no --compress, the choice is left for later: the source archive's compression with
  // --from, else the output's extension.
  if (!args.compress.empty() && !ParseCompression(args.compress, &compression)) return 1;
  // A rebuild keeps the format, root name and byte order of the --from archive, so options that
  // set them are refused.
  if (!args.from.empty() && (!args.format.empty() || args.hasRoot || !args.endian.empty())) {
    Complain("--format, --root and --endian describe a new archive; with --from the archive's "
             "are kept");
    return 1;
  }
  // RARC is the default, and "rarc" may also be given outright.
  ArchiveFormat format = ArchiveFormat::kRarc;
  if (args.format == "u8") {
    format = ArchiveFormat::kU8;
  } else if (args.format == "sarc") {
    format = ArchiveFormat::kSarc;
  } else if (!args.format.empty() && args.format != "rarc") {
    Complain("--format=" + EscapeControlBytes(args.format) + ": rarc, u8 or sarc is needed");
    return 1;
  }
  // --endian is accepted only for a SARC, and only as "big" or "little".
  if (!args.endian.empty() &&
      (format != ArchiveFormat::kSarc || (args.endian != "big" && args.endian != "little"))) {
    Complain(format != ArchiveFormat::kSarc ? "--endian is for a SARC (--format=sarc)"
                                            : "--endian=" + EscapeControlBytes(args.endian) +
                                                  ": big or little is needed");
    return 1;
  }
  // --root is accepted only for RARC, the only format here whose root carries a name, and it must
  // be non-empty with no NUL byte.
  if (args.hasRoot && (format != ArchiveFormat::kRarc || args.root.empty() ||
                       args.root.find('\0') != std::string::npos)) {
    Complain(format != ArchiveFormat::kRarc
                 ? std::string("--root names a RARC root; ") + ArchiveFormatName(format) +
                       " roots have no name"
                 : "--root needs a name");
    return 1;
  }
  // Refused before scanning, so no work is done for output that would go to a terminal.
  if (command::RefuseTerminalOutput(out, "an archive")) return 1;
  ScanOptions scan;
  if (!NamesOf(args, &scan.names)) return 1;
  scan.followLinks = args.dereference;
  std::string error;
  SourceNode tree;
  std::vector<uint8_t> archive_bytes;
  // Stays empty unless the unchanged archive is written out as it was read.
  std::vector<uint8_t> original;  // the file to write as it was read
  std::string summary;
  if (!args.from.empty()) {
    OpenArchive open;
    if (!open.Open(args.from)) return 1;
    // OUT may be the archive itself: it was read whole, and the new file
    // takes its name only when complete.
    if (args.compress.empty()) compression = open.compression;
    // The scan is capped by the name table of the format being rebuilt, so a tree too large for it
    // is refused while still being read.
    scan.maxNameBytes = StringTableLimit(open.archive.format);
    ArchiveRebuildReport report;
    // Both steps write into |error|, which may hold several lines (a scan reports every link it
    // refuses), so ComplainLines prints them line by line.
    if (!ScanTree(in, &tree, &error, scan) ||
        !RebuildArchive(open.archive, open.bytes, &tree, &archive_bytes, &report, &error)) {
      ComplainLines(error);
      return 1;
    }
    // A tree that holds fewer than half the archive's files is most likely
    // not an extraction of it (another archive's, say): refused unless
    // forced, as discpack does.
    const uint64_t known = report.kept + report.changed;
    if (!args.force && known * 2 < known + report.removed) {
      Complain("the tree holds only " + Number(known) + " of the archive's " +
               Number(known + report.removed) + " files: is it the folder that extract wrote? " +
               "Use --force to build it anyway");
      return 1;
    }
    // An unchanged archive wanted in its own compression is its own file:
    // no stream is made again.
    if (report.unchanged && compression == open.compression && !args.best) {
      // A raw archive is its unwrapped bytes, and a compressed one is the file as read. |open|
      // goes out of scope just after, so its buffers can be moved.
      original = compression == ArchiveCompression::kNone ? std::move(open.bytes)
                                                          : std::move(open.file);
    }
    // The inner-archive counts are added only when any archive stored inside was kept or repacked.
    summary = "files: " + Number(report.kept) + " kept, " + Number(report.changed) +
              " changed, " + Number(report.added) + " added, " + Number(report.removed) +
              " removed" +
              (report.archivesKept + report.archivesRepacked > 0
                   ? "; archives inside: " + Number(report.archivesKept) + " kept, " +
                         Number(report.archivesRepacked) + " repacked"
                   : std::string()) +
              (report.unchanged ? "; the archive unchanged" : "");
  } else {
    // Compression is chosen from OUT's extension only when --compress is not given: ".szs" gives
    // Yaz0 and ".szp" gives Yay0. A name with neither extension is left uncompressed.
    if (args.compress.empty()) {
      if (EndsWith(out, ".szs")) compression = ArchiveCompression::kYaz0;
      if (EndsWith(out, ".szp")) compression = ArchiveCompression::kYay0;
    }
    ArchiveItem root;
    root.directory = true;
    ArchiveSettings settings;
    settings.format = format;
    // The default root name comes from the last part of the tree's path, in the names' encoding.
    settings.rootName = BaseName(in, scan.names);
    // Any value other than "little" leaves the default byte order, which is big-endian; the value
    // was checked above.
    settings.sarc.littleEndian = args.endian == "little";
    // --root replaces the default root name and must convert into the names' encoding.
    if (args.hasRoot && !platform::HostNameToDisc(args.root, scan.names, &settings.rootName)) {
      Complain("--root: the name has no form in the names' encoding (see --names)");
      return 1;
    }
    scan.maxNameBytes = StringTableLimit(format);
    // The tree is scanned, turned into archive items under |root|, and then laid out in the chosen
    // format; the first failure stops the chain.
    if (!ScanTree(in, &tree, &error, scan) || !ReadNewTree(&tree, &root, &error) ||
        !WriteArchive(root, settings, &archive_bytes, &error)) {
      ComplainLines(error);
      return 1;
    }
    // The items are counted with an explicit stack rather than recursion. The root itself is not
    // counted.
    uint64_t files = 0, directories = 0;
    std::vector<const ArchiveItem*> stack{&root};
    while (!stack.empty()) {
      const ArchiveItem* item = stack.back();
      stack.pop_back();
      for (const ArchiveItem& child : item->children) {
        // The conditional picks which counter to increment.
        ++(child.directory ? directories : files);
        stack.push_back(&child);
      }
    }
    summary = std::string(ArchiveFormatName(format)) + ", " + Number(files) + " files, " +
              Number(directories) + " directories";
  }
  std::vector<uint8_t> file;
  // The archive's own file is written as read, with no stream made again. Otherwise WrapArchive
  // compresses the bytes, or leaves them as they are for none.
  if (!original.empty()) {
    file = std::move(original);
  } else if (!WrapArchive(archive_bytes, compression, args.best, &file, &error)) {
    Complain(error);
    return 1;
  }
  if (!WriteOut(out, file)) return 1;
  if (!args.quiet) {
    // When compressed, the line shows the size of the written file and then the size of the
    // archive it wraps.
    std::string line = Number(file.size()) + " bytes";
    if (compression != ArchiveCompression::kNone) {
      line += std::string(" (") + ArchiveCompressionName(compression) + " of " +
              Number(archive_bytes.size()) + ")";
    }
    command::SayWrote(out, line + "; " + summary);
  }
  return 0;
}

// arcpack replace ARCHIVE OUT PATH=FILE...: the archive with those files
// replaced or added, through archives inside, compressed as it was.
int Replace(const Arguments& args) {
  // ARCHIVE, OUT and at least one PATH=FILE are needed.
  if (args.words.size() < 3) {
    Complain("usage: arcpack replace ARCHIVE OUT PATH=FILE...");
    return 1;
  }
  const std::string& out = args.words[1];
  // Checked before anything is read.
  if (command::RefuseTerminalOutput(out, "an archive")) return 1;
  platform::NameEncoding names;
  if (!NamesOf(args, &names)) return 1;
  OpenArchive open;
  if (!open.Open(args.words[0])) return 1;
  std::vector<ArchivePatch> patches;
  if (!command::ReadPatches(std::vector<std::string>(args.words.begin() + 2, args.words.end()),
                            names, &patches)) {
    return 1;
  }
  // The patcher gets the file as it was read, so it can keep the same compression; for a raw
  // archive, |bytes| is that file.
  const std::vector<uint8_t>& file =
      open.compression == ArchiveCompression::kNone ? open.bytes : open.file;
  std::vector<uint8_t> patched;
  ArchivePatchReport report;
  std::string error;
  if (!PatchArchiveFile(file, patches, 0, &patched, &report, &error)) {
    ComplainLines(error);
    return 1;
  }
  // OUT may be ARCHIVE itself, since the input was read whole before anything is written.
  if (!WriteOut(out, patched)) return 1;
  if (!args.quiet) {
    command::SayWrote(out, Number(patched.size()) + " bytes; " + Number(report.replaced) +
                               " replaced, " + Number(report.added) + " added; archives " +
                               "repacked: " + Number(report.archivesRepacked));
  }
  return 0;
}

// arcpack diff A B: the paths added, removed or changed from A to B, each
// an archive or a directory (a tree as extract writes it).
int Diff(const Arguments& args) {
  // Trouble gives status 2, so that it is not mistaken for "different", which is status 1.
  if (args.words.size() != 2) {
    Complain("usage: arcpack diff A B [--deep] [--json]");
    return 2;
  }
  platform::NameEncoding names;
  if (!NamesOf(args, &names)) return 2;
  command::DiffSide sides[2];
  for (int k = 0; k < 2; ++k) {
    const std::string& path = args.words[k];
    // An existing directory is read as a tree written by extract. "-" is always an archive read
    // from standard input, as is anything else.
    if (path != "-" && platform::InspectPath(path) == platform::EntryKind::kDirectory) {
      if (!command::CollectTree(path, args.deep, names, &sides[k])) return 2;
      continue;
    }
    OpenArchive open;
    if (!open.Open(path)) return 2;
    MemoryImage image(open.bytes.data(), open.bytes.size());
    // Each side is gathered into its own DiffSide. Each archive is read and collected within its
    // own pass of the loop.
    if (!command::CollectTable(open.archive.table, image, args.deep, path, &sides[k])) return 2;
  }
  // ReportDiff gives the status: 0 when the two sides are the same, 1 when they are not.
  return command::ReportDiff(sides[0], sides[1], args.json, names);
}

}  // namespace

// The first word picks one entry of the table of commands, and each handler receives the parsed
// Arguments.
int RunArcpack(const std::vector<std::string>& args) {
  command::SetProgramName("arcpack");
  return command::RunCommands<Arguments>(
      args, kUsage, kVersion, ParseArguments,
      {{"list", List}, {"info", Info}, {"extract", Extract}, {"cat", Cat}, {"build", Build},
       {"replace", Replace}, {"diff", Diff}});
}
