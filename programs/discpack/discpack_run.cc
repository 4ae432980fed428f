// SPDX-License-Identifier: MIT
#include "discpack/discpack_run.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "platform/platform.h"
#include "disc/disc_image.h"
#include "disc/image_build.h"
#include "disc/image_reader.h"
#include "disc/system_area.h"
#include "disc/table_walk.h"
#include "disc/tree_extract.h"
#include "disc/tree_scan.h"

namespace {

constexpr char kVersion[] = "discpack " GAMEDATA_VERSION " (GameCube disc images)\n";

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
    "  build TREE OUT --from IMAGE [BUILD OPTIONS]\n"
    "                                   TREE put back into IMAGE's layout:\n"
    "                                   unchanged files keep their place; TREE\n"
    "                                   may be what extract --sys wrote, whose\n"
    "                                   sys/ files then go in too\n"
    "  build DIR OUT [--trim] [BUILD OPTIONS]\n"
    "                                   a new image from DIR/sys and\n"
    "                                   DIR/files, padded to a whole disc\n"
    "                                   unless --trim\n"
    "\n"
    "Build options:\n"
    "  --game-id=XXXXYY  the game code (4 characters) and maker (2)\n"
    "  --title=TEXT      the title\n"
    "  --align=N         moved, added and new files on N-byte boundaries\n"
    "                    (a power of two from 4 to 32768; default 32768)\n"
    "  -L, --dereference follow links that stay inside the tree\n"
    "  --force           build from a tree that holds fewer than half of\n"
    "                    IMAGE's files\n"
    "  -q, --quiet       no summary line\n"
    "OUT - writes the image to standard output.\n"
    "\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "Options that take a value take it after = or a space.\n"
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
  bool quiet = false;
  bool force = false;
  bool dereference = false;
  std::string directory;  // -C
  std::string from;       // --from
  bool hasGameId = false;
  std::string gameId;     // --game-id
  bool hasTitle = false;
  std::string title;      // --title
  std::string align;      // --align
};

// Where the value of the option |arg| goes, or nullptr when it takes none.
std::string* ValueOf(const std::string& arg, Arguments* parsed) {
  const std::string name = arg.substr(0, arg.find('='));
  if (name == "-C" && name == arg) return &parsed->directory;
  if (name == "--from") return &parsed->from;
  if (name == "--align") return &parsed->align;
  if (name == "--game-id") {
    parsed->hasGameId = true;
    return &parsed->gameId;
  }
  if (name == "--title") {
    parsed->hasTitle = true;
    return &parsed->title;
  }
  return nullptr;
}

bool ParseArguments(const std::vector<std::string>& args, Arguments* parsed,
                    std::string* error) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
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
    } else if (arg == "-q" || arg == "--quiet") {
      parsed->quiet = true;
    } else if (arg == "--force") {
      parsed->force = true;
    } else if (arg == "-L" || arg == "--dereference") {
      parsed->dereference = true;
    } else if (std::string* value = ValueOf(arg, parsed)) {
      // -C DIR; --from, --game-id, --title, --align with = or a space.
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        *value = arg.substr(equals + 1);
      } else if (i + 1 == args.size()) {
        *error = "option " + arg + " needs a value";
        return false;
      } else {
        *value = args[++i];
      }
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
    if (path == "-") {
      Complain("-: a disc image must be a file that can be read at any offset; "
               "standard input cannot");
      return false;
    }
    if (!image.Open(path, &error)) {
      Complain("cannot open image " + EscapeControlBytes(path) + ": " + error);
      return false;
    }
    if (!ReadDisc(image, &header, &table, &error)) {
      // A file that is not a disc at all is told so, rather than by what
      // its bytes would mean as a table.
      uint8_t magic[4] = {};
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
    if (out.size() > (1 << 16)) {
      if (!Print(out)) return 1;
      out.clear();
    }
  }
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
    if (!platform::ToDiscName(args.words[i], &disc_name)) disc_name = args.words[i];
    wanted.push_back(DiscPath(disc_name));
    found.push_back(wanted.back() == "/");
  }
  if (!wanted.empty()) {
    TableWalk look(disc.table);
    while (look.Next()) {
      for (size_t k = 0; k < wanted.size(); ++k) {
        if (look.entry().path == wanted[k]) found[k] = true;
      }
    }
  }
  bool ok = true;
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (!found[k]) {
      Complain(EscapeControlBytes(args.words[k + 1]) + ": not in the image");
      ok = false;
    }
  }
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
    const platform::Directory sys = top.MakeChild("sys", &error);
    files_dir = top.MakeChild("files", &error);
    if (!sys.IsOpen() || !files_dir.IsOpen()) {
      Complain("cannot create " + EscapeControlBytes(dir_path) + "/sys or /files: " + error);
      return 1;
    }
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
      if (w == "/" || entry.path == w || entry.path.rfind(w + "/", 0) == 0 ||
          w.rfind(entry.path + "/", 0) == 0) {
        return true;
      }
    }
    return false;
  };
  const ExtractConsole console{
      [&](std::string_view line) {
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

// Says each line of a library's message (a scan reports every link on a
// line of its own).
void ComplainLines(const std::string& message) {
  size_t start = 0;
  for (size_t end; (end = message.find('\n', start)) != std::string::npos; start = end + 1) {
    Complain(EscapeControlBytes(message.substr(start, end - start)));
  }
  Complain(EscapeControlBytes(message.substr(start)));
}

// The build options the command line gives; false, said, when one does not
// fit.
bool ReadBuildOptions(const Arguments& args, BuildOptions* options) {
  if (args.hasGameId) {
    const std::string problem = CheckGameId(args.gameId);
    if (!problem.empty()) {
      Complain("--game-id=" + EscapeControlBytes(args.gameId) + ": " + problem);
      return false;
    }
    options->gameId = args.gameId;
  }
  if (args.hasTitle) {
    std::string disc_title;
    if (!platform::ToDiscName(args.title, &disc_title)) {
      Complain("--title: the text has no form in the disc's character set");
      return false;
    }
    const std::string problem = CheckTitle(disc_title);
    if (!problem.empty()) {
      Complain("--title: " + problem);
      return false;
    }
    options->setTitle = true;
    options->title = disc_title;
  }
  if (!args.align.empty()) {
    uint64_t align = 0;
    const bool digits = args.align.size() <= 6 &&
                        args.align.find_first_not_of("0123456789") == std::string::npos;
    if (digits) align = std::stoull(args.align);
    if (!digits || align < kMinFileAlignment || align > kMaxFileAlignment ||
        (align & (align - 1)) != 0) {
      Complain("--align=" + EscapeControlBytes(args.align) +
               ": a power of two from 4 to 32768 is needed");
      return false;
    }
    options->alignment = align;
  }
  options->trim = args.trim;
  options->force = args.force;
  return true;
}

// Whether |tree| is the layout extract --sys writes (files/ and sys/ with
// its system files) rather than a disc's root: only when the disc itself
// holds no /sys of its own.
bool IsSystemLayout(const platform::Directory& dir, const FileSystemTable& table) {
  if (dir.Inspect("files") != platform::EntryKind::kDirectory ||
      dir.Inspect("sys") != platform::EntryKind::kDirectory) {
    return false;
  }
  std::string error;
  const platform::Directory sys = dir.OpenChild("sys", &error);
  if (!sys.IsOpen() || sys.Inspect("boot.bin") != platform::EntryKind::kFile) return false;
  TableWalk walk(table);
  while (walk.Next()) {
    if (walk.entry().path == "/sys") return false;
  }
  return true;
}

int Build(const Arguments& args) {
  if (args.words.size() != 2) {
    Complain("usage: discpack build TREE OUT --from IMAGE, or discpack build DIR OUT [--trim]");
    return 1;
  }
  const std::string& in = args.words[0];
  const std::string& out = args.words[1];
  BuildOptions options;
  if (!ReadBuildOptions(args, &options)) return 1;
  if (out == "-" && platform::IsTerminal(platform::StandardStream::kOutput)) {
    Complain("an image is not written to a terminal; redirect standard output");
    return 1;
  }
  ScanOptions scan;
  scan.followLinks = args.dereference;
  std::string error;
  SourceNode tree;
  BuildReport report;
  SystemFiles system;
  // The directory the user gave, opened once: everything below is reached
  // from it. Its files/ and sys/ must be directories of their own, not
  // links to elsewhere.
  platform::Directory dir = platform::Directory::OpenExisting(in, &error);
  if (!dir.IsOpen()) {
    Complain(EscapeControlBytes(in) + ": " + error);
    return 1;
  }
  auto open_layout = [&](platform::Directory* files) {
    *files = dir.OpenChild("files", &error);
    if (!files->IsOpen()) {
      Complain(EscapeControlBytes(in + "/files") + ": " + error);
      return false;
    }
    const platform::Directory sys = dir.OpenChild("sys", &error);
    if (!sys.IsOpen()) {
      Complain(EscapeControlBytes(in + "/sys") + ": " + error);
      return false;
    }
    if (!OpenSystemFiles(sys, in + "/sys", &system, &error)) {
      ComplainLines(error);
      return false;
    }
    return true;
  };
  if (!args.from.empty()) {
    OpenImage disc;
    if (!disc.Open(args.from)) return 1;
    if (out != "-" && platform::SameFile(args.from, out)) {
      Complain(EscapeControlBytes(out) + ": is the image built from; choose another name");
      return 1;
    }
    bool scanned = false;
    if (IsSystemLayout(dir, disc.table)) {
      platform::Directory files;
      if (!open_layout(&files)) return 1;
      options.system = &system;
      scanned = ScanTree(std::move(files), in + "/files", &tree, &error, scan);
    } else {
      scanned = ScanTree(std::move(dir), in, &tree, &error, scan);
    }
    if (!scanned || !BuildFromImage(tree, disc.image, out, options, &report, &error)) {
      ComplainLines(error);
      return 1;
    }
  } else {
    platform::Directory files;
    if (!open_layout(&files)) return 1;
    if (!ScanTree(std::move(files), in + "/files", &tree, &error, scan) ||
        !BuildFromSystemArea(system, tree, out, options, &report, &error)) {
      ComplainLines(error);
      return 1;
    }
  }
  if (!args.quiet) {
    const auto n = [](uint64_t value) { return std::to_string(value); };
    std::string line = "discpack: wrote " + (out == "-" ? std::string("standard output")
                                                        : EscapeControlBytes(out)) +
                       ": " + n(report.imageSize) + " bytes; ";
    if (args.from.empty()) {
      line += n(report.files) + " files";
    } else {
      line += "files: " + n(report.filesKept) + " kept, " + n(report.filesChanged) +
              " changed, " + n(report.filesMoved) + " moved, " + n(report.filesAdded) +
              " added, " + n(report.filesRemoved) + " removed";
      if (report.systemChanged) line += "; system files from " + EscapeControlBytes(in) + "/sys";
      if (report.dolMoved) line += "; executable moved";
      if (report.tableMoved) line += "; table moved";
    }
    platform::WriteStderr(line + "\n");
  }
  return 0;
}

}  // namespace

int RunDiscpack(const std::vector<std::string>& args) {
  if (args.empty()) {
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
  for (const std::string& arg : rest) {
    if (arg == "-h" || arg == "--help") return Print(kUsage) ? 0 : 1;
  }
  if (!ParseArguments(rest, &parsed, &error)) {
    Complain(error + "\nTry 'discpack --help'.");
    return 1;
  }
  if (command == "list") return List(parsed);
  if (command == "info") return Info(parsed);
  if (command == "extract") return Extract(parsed);
  if (command == "build") return Build(parsed);
  Complain("unknown command '" + EscapeControlBytes(command) + "'\nTry 'discpack --help'.");
  return 1;
}
