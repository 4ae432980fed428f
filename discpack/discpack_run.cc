/*
 * Runs the discpack command line. RunDiscpack takes the command from the first argument,
 * ParseArguments sorts the rest into words and options, and List, Info, Extract or Build runs with
 * them and returns the exit status. List, Info and Extract open the image through OpenImage, which
 * reads header and table once. Extract can filter the table walk to requested paths and write the
 * system area files. Build scans a tree and either fits it into an existing image's layout or
 * assembles a new image from DIR/sys and DIR/files.
 */
#include "discpack/discpack_run.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "common/platform.h"
#include "disc/disc_image.h"
#include "disc/image_build.h"
#include "disc/image_reader.h"
#include "disc/system_area.h"
#include "disc/table_walk.h"
#include "disc/tree_extract.h"

namespace {

constexpr char kVersion[] = "discpack 0.01b (GameCube disc images)\n";

constexpr char kUsage[] =
    "usage: discpack COMMAND [ARGS]\n"
    "\n"
    "  list IMAGE [-l] [--json]         every entry's path, in table order;\n"
    "                                   -l adds size and data offset\n"
    "  info IMAGE [--json]              what the disc says about itself\n"
    "  extract IMAGE [PATH...] [-C DIR] [--sys] [-v]\n"
    "                                   the tree, or the given paths (a\n"
    "                                   directory takes its subtree), into DIR\n"
    "                                   (default IMAGE_dir); --sys writes\n"
    "                                   DIR/files/ and DIR/sys/ (boot.bin,\n"
    "                                   bi2.bin, apploader.img, main.dol, fst.bin)\n"
    "  build TREE OUT --from IMAGE [-v] TREE put back into IMAGE's layout:\n"
    "                                   unchanged files keep their place\n"
    "  build DIR OUT [--trim] [-v]      a new image from DIR/sys and\n"
    "                                   DIR/files, padded to a whole disc\n"
    "                                   unless --trim\n"
    "\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "Exit status: 0 when everything went well, 1 otherwise.\n";

void Complain(std::string_view what) {
  platform::WriteStderr("discpack: " + std::string(what) + "\n");
}

// Writes to standard output; a failure (a closed standard output, a full
// disk, a reader that has gone) is said once on standard error, and the
// command then ends with status 1.
bool stdout_failed = false;
bool Print(const std::string& text) {
  // Once a write has failed, later ones are skipped without another message, so List gives one
  // complaint however many chunks it flushes.
  if (stdout_failed) return false;
  if (platform::WriteStdout(text)) return true;
  stdout_failed = true;
  Complain("cannot write to standard output: " + platform::LastErrorText());
  return false;
}

// A command's arguments: its words, and the options it knows.
struct Arguments {
  std::vector<std::string> words;
  bool json = false;
  bool longList = false;
  bool sys = false;
  bool trim = false;
  bool verbose = false;
  std::string directory;  // -C
  std::string from;       // --from
};

bool ParseArguments(const std::vector<std::string>& args, Arguments* parsed,
                    std::string* error) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything after "--", any argument shorter than two bytes (so a lone "-") and anything not
    // starting with '-' is a word: ["a.iso", "-l", "--", "-x"] gives words a.iso and -x with
    // longList set.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      parsed->words.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--json") {
      parsed->json = true;
    } else if (arg == "-l") {
      parsed->longList = true;
    } else if (arg == "--sys") {
      parsed->sys = true;
    } else if (arg == "--trim") {
      parsed->trim = true;
    } else if (arg == "-v" || arg == "--verbose") {
      parsed->verbose = true;
    } else if (arg == "-C" || arg == "--from") {
      // Either option as the last argument has no value to take; otherwise the next argument is
      // consumed even when it starts with '-'.
      if (i + 1 == args.size()) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      (arg == "-C" ? parsed->directory : parsed->from) = args[++i];
    } else if (arg.rfind("--from=", 0) == 0) {
      // The text after the 7-byte prefix; "--from=" alone leaves |from| empty, which Build treats
      // as no --from at all.
      parsed->from = arg.substr(7);
    } else {
      *error = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

// An image opened and its header and table read.
struct OpenImage {
  FileImage image;
  DiscHeader header;
  FileSystemTable table;

  bool Open(const std::string& path) {
    std::string error;
    if (!image.Open(path, &error)) {
      Complain("cannot open image " + EscapeControlBytes(path) + ": " + error);
      return false;
    }
    if (!ReadDisc(image, &header, &table, &error)) {
      // A file that is not a disc at all is told so, rather than by what
      // its bytes would mean as a table.
      uint8_t magic[4] = {};
      // A short read counts the same as a wrong word.
      if (image.ReadAt(kDiscMagicField, magic, sizeof magic) != sizeof magic ||
          LoadBigEndian32(magic) != kDiscMagic) {
        Complain(EscapeControlBytes(path) +
                 ": not a GameCube disc image (no disc magic word at 0x1c)");
      } else {
        Complain("damaged image " + EscapeControlBytes(path) + ": " + error);
      }
      return false;
    }
    return true;
  }
};

std::string Hex(uint64_t value) {
  // At least eight zero-padded hex digits: 0x1234 gives "0x00001234". The widest 64-bit value
  // needs 18 characters plus the terminator, within the 24.
  char text[24];
  snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
  return text;
}

int List(const Arguments& args) {
  if (args.words.size() != 1) {
    Complain("usage: discpack list IMAGE [-l] [--json]");
    return 1;
  }
  OpenImage disc;
  if (!disc.Open(args.words[0])) return 1;
  std::string out = args.json ? "{\"entries\":[" : "";
  TableWalk walk(disc.table);
  bool first = true;
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    if (args.json) {
      // The first entry is preceded by a bare line end and each later one by a comma, so the array
      // stays valid JSON.
      out += first ? "\n" : ",\n";
      out += "{\"index\":" + std::to_string(entry.index) + ",\"type\":\"" +
             (entry.isDirectory ? "directory" : "file") +
             "\",\"path\":" + JsonString(CutListingLine(entry.path));
      if (!entry.isDirectory) {
        out += ",\"size\":" + std::to_string(entry.dataLength) +
               ",\"offset\":" + std::to_string(entry.dataOffset);
      }
      out += "}";
    } else if (args.longList) {
      char columns[64];
      if (entry.isDirectory) {
        // Directories have no size or offset; dashes keep their paths in the same column as those
        // of files.
        snprintf(columns, sizeof columns, "%10s  %10s  ", "-", "-");
      } else {
        snprintf(columns, sizeof columns, "%10llu  %s  ",
                 static_cast<unsigned long long>(entry.dataLength),
                 Hex(entry.dataOffset).c_str());
      }
      out += CutListingLine(columns + EscapeControlBytes(entry.path)) + "\n";
    } else {
      out += CutListingLine(EscapeControlBytes(entry.path)) + "\n";
    }
    first = false;
    // Flushed once past 64 KiB, so memory stays bounded for a large table; JSON text is only
    // concatenated, so a flush mid-array is harmless. A failed flush ends the listing with status
    // 1.
    if (out.size() > (1 << 16)) {
      if (!Print(out)) return 1;
      out.clear();
    }
  }
  // With no entries this gives {"entries":[ followed by a line end and ]}.
  if (args.json) out += "\n]}\n";
  return Print(out) ? 0 : 1;
}

int Info(const Arguments& args) {
  if (args.words.size() != 1) {
    Complain("usage: discpack info IMAGE [--json]");
    return 1;
  }
  OpenImage disc;
  if (!disc.Open(args.words[0])) return 1;
  DiscInfo info;
  std::string error;
  // The extra details come from reading beyond header and table, so a failure here is also
  // reported as a damaged image.
  if (!ReadDiscInfo(disc.image, disc.header, disc.table, &info, &error)) {
    Complain("damaged image " + EscapeControlBytes(args.words[0]) + ": " + error);
    return 1;
  }
  auto n = [](uint64_t value) { return std::to_string(value); };
  std::string out;
  if (args.json) {
    out = "{\"gameCode\":" + JsonString(info.gameCode) + ",\"maker\":" + JsonString(info.maker) +
          ",\"discNumber\":" + n(info.discNumber) + ",\"version\":" + n(info.version) +
          ",\"title\":" + JsonString(info.title) +
          ",\"mainExecutable\":{\"offset\":" + n(info.dolOffset) + ",\"size\":" + n(info.dolSize) +
          "},\"fileSystemTable\":{\"offset\":" + n(info.fstOffset) + ",\"size\":" +
          n(info.fstSize) + ",\"maxSize\":" + n(info.fstMaxSize) +
          "},\"apploader\":{\"date\":" + JsonString(info.apploaderDate) + ",\"size\":" +
          n(info.apploaderSize) + "},\"files\":" + n(info.files) +
          ",\"directories\":" + n(info.directories) + ",\"fileBytes\":" + n(info.fileBytes) +
          ",\"imageSize\":" + n(info.imageSize) + "}\n";
  } else {
    out = "game code:          " + EscapeControlBytes(info.gameCode) + "\n" +
          "maker:              " + EscapeControlBytes(info.maker) + "\n" +
          "disc number:        " + n(info.discNumber) + "\n" +
          "version:            " + n(info.version) + "\n" +
          "title:              " + EscapeControlBytes(info.title) + "\n" +
          "main executable:    offset " + n(info.dolOffset) + ", " + n(info.dolSize) + " bytes\n" +
          "file-system table:  offset " + n(info.fstOffset) + ", " + n(info.fstSize) +
          " bytes (at most " + n(info.fstMaxSize) + ")\n" +
          "apploader:          " + EscapeControlBytes(info.apploaderDate) + ", " +
          n(info.apploaderSize) + " bytes\n" +
          "files:              " + n(info.files) + "\n" +
          "directories:        " + n(info.directories) + "\n" +
          "file bytes:         " + n(info.fileBytes) + "\n" +
          "image size:         " + n(info.imageSize) + "\n";
  }
  return Print(out) ? 0 : 1;
}

// Writes |length| bytes of the image at |offset| as |name| in |dir|.
bool WriteSystemFile(OpenImage& disc, const platform::Directory& dir, const char* name,
                     uint64_t offset, uint64_t length) {
  std::string error;
  platform::NewFile out;
  bool failed = false;
  // The steps stop at the first failure, and Commit is reached only after a full copy. A copy
  // shorter than |length| fails even when |failed| is unset. Such a failure leaves |error| empty,
  // so the platform's last error text is reported.
  if (!out.Create(dir, name, &error) ||
      disc.image.CopyTo(out.file(), offset, length, &failed) != length || failed ||
      !out.Commit(&error)) {
    Complain(std::string("sys/") + name + ": cannot write: " +
             (error.empty() ? platform::LastErrorText() : error));
    return false;
  }
  return true;
}

// A path the user asked for, as the walk writes paths ("/maps/x").
std::string DiscPath(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Slashes are trimmed at both ends and one is put in front: "maps/x/" gives "/maps/x", and "/"
  // or "///" gives "/".
  size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  return "/" + path.substr(start);
}

int Extract(const Arguments& args) {
  if (args.words.empty()) {
    Complain("usage: discpack extract IMAGE [PATH...] [-C DIR] [--sys] [-v]");
    return 1;
  }
  for (size_t i = 1; i < args.words.size(); ++i) {
    // Checked before the image is opened, so a mistyped empty argument costs nothing.
    if (args.words[i].empty()) {
      Complain("an empty PATH names nothing (use / for the whole tree)");
      return 1;
    }
  }
  const std::string image_path = args.words[0];
  OpenImage disc;
  if (!disc.Open(image_path)) return 1;
  SystemArea area;
  std::string error;
  if (args.sys && !LocateSystemArea(disc.image, disc.header, &area, &error)) {
    Complain("damaged image " + EscapeControlBytes(image_path) + ": " + error);
    return 1;
  }
  // The paths asked for that the image holds; only they (and the
  // directories on the way to them) are written, so a path that is not
  // there leaves no directory behind.
  std::vector<std::string> wanted;
  std::vector<bool> found;
  for (size_t i = 1; i < args.words.size(); ++i) {
    std::string disc_name;
    // When the conversion fails, the argument is compared as given.
    if (!platform::ToDiscName(args.words[i], &disc_name)) disc_name = args.words[i];
    wanted.push_back(DiscPath(disc_name));
    // "/" stands for the whole tree and counts as found without a lookup.
    found.push_back(wanted.back() == "/");
  }
  if (!wanted.empty()) {
    TableWalk look(disc.table);
    // One walk marks every requested path the table holds, comparing each entry with every path.
    while (look.Next()) {
      for (size_t k = 0; k < wanted.size(); ++k) {
        if (look.entry().path == wanted[k]) found[k] = true;
      }
    }
  }
  bool ok = true;
  for (size_t k = 0; k < wanted.size(); ++k) {
    // Each missing path is reported and makes the status 1. The paths that were found are still
    // extracted.
    if (!found[k]) {
      Complain(EscapeControlBytes(args.words[k + 1]) + ": not in the image");
      ok = false;
    }
  }
  // With --sys the system files are still written when none of the paths was found.
  if (!args.sys && !wanted.empty() && std::find(found.begin(), found.end(), true) == found.end()) {
    return 1;  // nothing to write: no directory is made
  }
  const std::string dir_path = args.directory.empty() ? image_path + "_dir" : args.directory;
  const platform::Directory top = platform::Directory::CreateOrOpen(dir_path, &error);
  if (!top.IsOpen()) {
    Complain("cannot create output directory " + EscapeControlBytes(dir_path) + ": " + error);
    return 1;
  }
  platform::Directory files_dir;
  const platform::Directory* root = &top;
  if (args.sys) {
    // Both are attempted before either is checked.
    const platform::Directory sys = top.MakeChild("sys", &error);
    files_dir = top.MakeChild("files", &error);
    if (!sys.IsOpen() || !files_dir.IsOpen()) {
      Complain("cannot create " + EscapeControlBytes(dir_path) + "/sys or /files: " + error);
      return 1;
    }
    // With --sys the tree goes under files/, the layout that build DIR OUT reads back.
    root = &files_dir;
    // Each is attempted, and each that fails is reported.
    const struct {
      const char* name;
      uint64_t offset;
      uint64_t length;
    } parts[] = {{"boot.bin", 0, kBootSize},
                 {"bi2.bin", kBi2Offset, kBi2Size},
                 {"apploader.img", kApploaderOffset, area.apploaderLength},
                 {"main.dol", area.dolOffset, area.dolLength},
                 {"fst.bin", disc.header.fstOffset, disc.header.fstSize}};
    for (const auto& part : parts) {
      if (!WriteSystemFile(disc, sys, part.name, part.offset, part.length)) ok = false;
    }
  }
  auto include = [&](const WalkEntry& entry) {
    for (size_t k = 0; k < wanted.size(); ++k) {
      if (!found[k]) continue;
      const std::string& w = wanted[k];
      // An entry is kept when it is a requested path, lies below one, or is a directory on the way
      // to one. With "/maps/x": "/maps" is kept because "/maps/x" starts with "/maps/",
      // "/maps/x/a" is kept, and "/mapsy" is not, because the prefix test includes the slash.
      if (w == "/" || entry.path == w || entry.path.rfind(w + "/", 0) == 0 ||
          w.rfind(entry.path + "/", 0) == 0) {
        return true;
      }
    }
    return false;
  };
  const ExtractConsole console{
      [&](std::string_view line) {
        // Listing lines are printed only with -v. A failed print makes the status 1 but does not
        // stop the extraction.
        if (args.verbose && !Print(std::string(line) + "\n")) ok = false;
      },
      [](std::string_view text) { Complain(text); }};
  const size_t failures =
      ExtractTree(disc.table, disc.image, *root, console,
                  wanted.empty() ? std::function<bool(const WalkEntry&)>() : include);
  if (failures > 0) {
    Complain(std::to_string(failures) + " entries were not extracted whole");
    ok = false;
  }
  return ok ? 0 : 1;
}

int Build(const Arguments& args) {
  if (args.words.size() != 2) {
    Complain("usage: discpack build TREE OUT --from IMAGE, or discpack build DIR OUT [--trim]");
    return 1;
  }
  const std::string& in = args.words[0];
  const std::string& out = args.words[1];
  std::string error;
  SourceNode tree;
  BuildReport report;
  if (!args.from.empty()) {
    // Checked before anything is opened. The build writes under a temporary name and then renames
    // it onto OUT, which would replace the image still being read.
    if (platform::SameFile(args.from, out)) {
      Complain(EscapeControlBytes(out) + ": is the image built from; choose another name");
      return 1;
    }
    FileImage image;
    if (!image.Open(args.from, &error)) {
      Complain("cannot open image " + EscapeControlBytes(args.from) + ": " + error);
      return 1;
    }
    // The scan runs first and stops the build when it fails. Either step leaves its message in
    // |error|.
    if (!ScanTree(in, &tree, &error) || !BuildFromImage(tree, image, out, &report, &error)) {
      Complain(EscapeControlBytes(error));
      return 1;
    }
  } else {
    // DIR is the user's; its files/ and sys/ must be directories of their
    // own, not links to elsewhere.
    const platform::Directory dir = platform::Directory::OpenExisting(in, &error);
    if (!dir.IsOpen()) {
      Complain(EscapeControlBytes(in) + ": " + error);
      return 1;
    }
    // These paths only name the directories in messages; both are reached through |dir|.
    const std::string files_path = in + "/files";
    const std::string sys_path = in + "/sys";
    platform::Directory files = dir.OpenChild("files", &error);
    if (!files.IsOpen()) {
      Complain(EscapeControlBytes(files_path) + ": " + error);
      return 1;
    }
    const platform::Directory sys = dir.OpenChild("sys", &error);
    if (!sys.IsOpen()) {
      Complain(EscapeControlBytes(sys_path) + ": " + error);
      return 1;
    }
    // |files| moves into the scan. |sys| stays open for the build, which opens each system file
    // below it.
    if (!ScanTree(std::move(files), files_path, &tree, &error) ||
        !BuildFromSystemArea(sys, sys_path, tree, args.trim, out, &report, &error)) {
      Complain(EscapeControlBytes(error));
      return 1;
    }
  }
  // The summary goes to standard error, and only with -v, so a build writes nothing to standard
  // output.
  if (args.verbose) {
    platform::WriteStderr("discpack: wrote " + EscapeControlBytes(out) + ": " +
                          std::to_string(report.imageSize) + " bytes, " +
                          std::to_string(report.files) + " files (" +
                          std::to_string(report.filesMoved) + " moved, " +
                          std::to_string(report.filesAdded) + " added)" +
                          (report.tableMoved ? ", table moved" : "") + "\n");
  }
  return 0;
}

}  // namespace

int RunDiscpack(const std::vector<std::string>& args) {
  if (args.empty()) {
    // A bare invocation prints the usage on standard error with status 1; usage that was asked for
    // goes to standard output with 0.
    platform::WriteStderr(kUsage);
    return 1;
  }
  const std::string& command = args[0];
  if (command == "-h" || command == "--help" || command == "help") {
    return Print(kUsage) ? 0 : 1;
  }
  if (command == "-V" || command == "--version") return Print(kVersion) ? 0 : 1;
  Arguments parsed;
  std::string error;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // A help option anywhere after the command wins before parsing: "list --bogus -h" prints the
  // usage with status 0 instead of an unknown-option error.
  for (const std::string& arg : rest) {
    if (arg == "-h" || arg == "--help") return Print(kUsage) ? 0 : 1;
  }
  if (!ParseArguments(rest, &parsed, &error)) {
    Complain(error + "\nTry 'discpack --help'.");
    return 1;
  }
  // Options a command does not use are accepted and ignored: "list IMG --trim" lists as usual.
  if (command == "list") return List(parsed);
  if (command == "info") return Info(parsed);
  if (command == "extract") return Extract(parsed);
  if (command == "build") return Build(parsed);
  Complain("unknown command '" + EscapeControlBytes(command) + "'\nTry 'discpack --help'.");
  return 1;
}
