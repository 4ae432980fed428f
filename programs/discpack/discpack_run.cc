// SPDX-License-Identifier: MIT
#include "discpack/discpack_run.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "common/numbers.h"
#include "command/command.h"
#include "platform/platform.h"
#include "archive/archive_deep.h"
#include "container/chunk_codec.h"
#include "container/container.h"
#include "container/container_write.h"
#include "platform/digest.h"
#include "disc/disc_image.h"
#include "disc/image_build.h"
#include "tree/image_reader.h"
#include "disc/system_area.h"
#include "tree/table_walk.h"
#include "tree/tree_extract.h"
#include "tree/tree_scan.h"

namespace {

// Printed by -V or --version through RunCommands. GAMEDATA_VERSION must expand to a string
// literal, since the three pieces are joined by literal concatenation at compile time.
constexpr char kVersion[] = "discpack " GAMEDATA_VERSION " (GameCube disc images)\n";

// Handed to RunCommands. It goes to standard output for -h, --help or help, and to standard error,
// with status 1, when discpack is run with no arguments at all.
constexpr char kUsage[] =
    "usage: discpack COMMAND [ARGS]\n"
    "\n"
    "  list IMAGE... [-l] [--json] [--deep]\n"
    "                                   every entry's path, in table order;\n"
    "                                   -l adds size and data offset; --deep\n"
    "                                   goes through the archives inside\n"
    "  info IMAGE... [--json]           what the disc says about itself\n"
    "  extract IMAGE [PATH...] [-C DIR] [--sys] [-v] [-k | --skip-old-files]\n"
    "                                   the tree, or the given paths (a\n"
    "                                   directory takes its subtree), into DIR\n"
    "                                   (default IMAGE_dir); --sys writes\n"
    "                                   DIR/files/ and DIR/sys/ (boot.bin,\n"
    "                                   bi2.bin, apploader.img, main.dol, fst.bin);\n"
    "                                   files already there are replaced, or\n"
    "                                   with -k (--keep-old-files) refused, or\n"
    "                                   with --skip-old-files kept; --deep\n"
    "                                   writes each file holding an archive\n"
    "                                   (RARC, U8, SARC; raw, Yaz0 or Yay0) as\n"
    "                                   a directory of its tree (8 levels deep)\n"
    "  cat IMAGE PATH [--force]         the file's bytes on standard output\n"
    "                                   (not a terminal unless --force); PATH\n"
    "                                   may go through archives\n"
    "  build TREE OUT --from IMAGE [BUILD OPTIONS]\n"
    "                                   TREE put back into IMAGE's layout:\n"
    "                                   unchanged files keep their place; TREE\n"
    "                                   may be what extract --sys wrote, whose\n"
    "                                   sys/ files then go in too\n"
    "  build DIR OUT [--trim] [BUILD OPTIONS]\n"
    "                                   a new image from DIR/sys and\n"
    "                                   DIR/files, padded to a whole disc\n"
    "                                   unless --trim\n"
    "  replace IMAGE OUT PATH=FILE... [BUILD OPTIONS]\n"
    "                                   IMAGE with each PATH (through\n"
    "                                   archives too) replaced or added with\n"
    "                                   FILE's bytes, nothing extracted; each\n"
    "                                   archive on the way made again, every\n"
    "                                   other byte in its place; OUT may be\n"
    "                                   IMAGE\n"
    "  diff A B [--deep] [--json]       the paths added, removed or changed\n"
    "                                   from A to B (images, or a tree as\n"
    "                                   extract writes it); --deep looks\n"
    "                                   inside archives; status 0 when the\n"
    "                                   same, 1 when not, 2 on trouble\n"
    "  convert IMAGE OUT [--format=iso|ciso|gcz|rvz] [--level=N] [--chunk=SIZE]\n"
    "          [-T N]                   IMAGE in another container, chosen\n"
    "                                   by OUT's suffix (.iso/.gcm, .ciso,\n"
    "                                   .gcz, .rvz) unless --format says\n"
    "  verify IMAGE... [--json]         reads the whole disc: its CRC32, MD5\n"
    "                                   and SHA-1, and every check the\n"
    "                                   container carries\n"
    "\n"
    "IMAGE may be a plain image or a CISO, GCZ, WIA or RVZ file (told by\n"
    "content); every command reads it as the plain image.\n"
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
    "  --names=raw|sjis|latin1  how names and the title are stored (every\n"
    "                    command): Shift-JIS or Latin-1, shown and written as\n"
    "                    UTF-8, or raw bytes; default by the game code's last\n"
    "                    letter: sjis for J (Japan), else latin1\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "Options that take a value take it after = or a space.\n"
    "\n"
    "Exit status: 0 when everything went well, 1 otherwise.\n";

using command::Complain;
using command::ComplainLines;
using command::Print;

// A command's arguments: its words, and the options it knows.
struct Arguments {
  // Every argument that is not an option, in the order given, including everything after "--".
  // Each command checks how many it got and what they mean; ParseArguments does not.
  std::vector<std::string> words;
  bool json = false;
  bool longList = false;
  bool sys = false;
  bool trim = false;
  bool verbose = false;
  bool quiet = false;
  bool force = false;
  bool dereference = false;
  // Like every flag here, it is accepted by every command; commands that have no use for it simply
  // never read it.
  bool deep = false;      // --deep
  // Set when --names appeared at all, so ChooseNames can tell an empty "--names=" from no option
  // and refuse the empty word instead of falling back to the region's encoding.
  bool hasNames = false;
  std::string names;      // --names
  bool keepOld = false;   // -k, --keep-old-files
  bool skipOld = false;   // --skip-old-files
  std::string directory;  // -C
  std::string from;       // --from
  // hasGameId and hasTitle work the same way as hasNames: a given but empty --title= still reaches
  // ReadBuildOptions and is checked there.
  bool hasGameId = false;
  std::string gameId;     // --game-id
  bool hasTitle = false;
  std::string title;      // --title
  // The numeric options are kept as raw text. They are read and range-checked only by
  // ReadBuildOptions or ReadWriteOptions, so a command that takes neither never looks at them.
  std::string align;      // --align
  std::string format;     // --format
  std::string level;      // --level
  std::string chunk;      // --chunk
  std::string threads;    // -T
};

// One option table serves every command, so the parse cannot reject an option a command has no use
// for. Short names such as -C and -T take their value from the next argument, while long names
// also accept "=value".
bool ParseArguments(const std::vector<std::string>& args, Arguments* parsed,
                    std::string* error) {
  return command::ParseOptions(
      args,
      {{{"--json"}, &parsed->json},
       {{"-l"}, &parsed->longList},
       {{"--sys"}, &parsed->sys},
       {{"--trim"}, &parsed->trim},
       {{"-v", "--verbose"}, &parsed->verbose},
       {{"-k", "--keep-old-files"}, &parsed->keepOld},
       {{"--skip-old-files"}, &parsed->skipOld},
       {{"-q", "--quiet"}, &parsed->quiet},
       {{"--force"}, &parsed->force},
       {{"-L", "--dereference"}, &parsed->dereference},
       {{"--deep"}, &parsed->deep}},
      {{"-C", &parsed->directory},
       {"--from", &parsed->from},
       {"--align", &parsed->align},
       {"--game-id", &parsed->gameId, &parsed->hasGameId},
       {"--title", &parsed->title, &parsed->hasTitle},
       {"--names", &parsed->names, &parsed->hasNames},
       {"--format", &parsed->format},
       {"--level", &parsed->level},
       {"--chunk", &parsed->chunk},
       {"-T", &parsed->threads}},
      &parsed->words, error);
}


// An image opened (in whatever container holds it: the reader gives the
// plain image's bytes) and its header and table read.
struct OpenImage {
  // Owns the reader that OpenContainer makes around the FileImage moved into it. Build and Replace
  // reset it before the target is finished, which lets go of the input image.
  std::unique_ptr<ImageReader> reader;
  // Filled by OpenContainer even when opening fails: its lacking field then chooses the wording of
  // the message. On success, info and verify print its format, method, sizes and ratio.
  ContainerInfo container;
  DiscHeader header;
  FileSystemTable table;

  // Dereferences reader without a check, so it may be called only after Open has returned true.
  ImageReader& image() { return *reader; }

  // The steps run in order: refuse "-", open the file, detect the container, read header and
  // table, then check the names. Every failure is said here, so callers only return their failure
  // status (1, or 2 in diff).
  bool Open(const std::string& path) {
    std::string error;
    // Every later read goes to an arbitrary offset through ReadAt, which a pipe cannot serve, so
    // "-" is refused before anything is opened.
    if (path == "-") {
      Complain("-: a disc image must be a file that can be read at any offset; "
               "standard input cannot");
      return false;
    }
    auto file = std::make_unique<FileImage>();
    if (!file->Open(path, &error)) {
      Complain("cannot open image " + EscapeControlBytes(path) + ": " + error);
      return false;
    }
    // When container.lacking is set, the message is the path and the cause only; otherwise it
    // names the file as a damaged file of the detected format.
    if (!OpenContainer(std::move(file), &reader, &container, &error)) {
      Complain((container.lacking ? EscapeControlBytes(path)
                                  : "damaged " + std::string(ContainerFormatName(container.format)) +
                                        " file " + EscapeControlBytes(path)) +
               ": " + error);
      return false;
    }
    ImageReader& image = *reader;
    // ReadDisc fills header and table together. A failure here may come from a file that is not a
    // disc at all, and the lines below tell that case apart.
    if (!ReadDisc(image, &header, &table, &error)) {
      // A file that is not a disc at all is told so, rather than by what
      // its bytes would mean as a table.
      uint8_t magic[4] = {};
      // When the magic field cannot be read in full, or does not hold kDiscMagic, the file is
      // described by its first 0x20 bytes (CISO, an archive and so on) instead of by the table
      // error. head is zeroed first because a short file yields fewer bytes; got is passed along
      // with it.
      if (image.ReadAt(kDiscMagicField, magic, sizeof magic) != sizeof magic ||
          LoadBigEndian32(magic) != kDiscMagic) {
        uint8_t head[0x20] = {};
        const size_t got = image.ReadAt(0, head, sizeof head);
        Complain(EscapeControlBytes(path) + ": " + command::DescribeOther(head, got, command::Wanted::kDiscImage));
      } else {
        Complain("damaged image " + EscapeControlBytes(path) + ": " + error);
      }
      return false;
    }
    // A second check, run only after the table has been read whole. Its failure is reported in the
    // same "damaged image" form as a table that could not be read.
    if (!CheckNamesInside(table, &error)) {
      Complain("damaged image " + EscapeControlBytes(path) + ": " + error);
      return false;
    }
    return true;
  }
};

// Used only for the data-offset column of "list -l"; the digits come from HexDigits with 8 as its
// second argument.
std::string Hex(uint64_t value) { return "0x" + HexDigits(value, 8); }

// Declared ahead because List's lambda calls it, and the definition follows below.
int ListOne(const Arguments& args, const std::string& path);

// ForEachInput covers no input (the usage line and status 1), a single input, several inputs with
// "NAME:" headings, and one JSON array for --json.
int List(const Arguments& args) {
  return command::ForEachInput(
      args.words, args.json, "usage: discpack list IMAGE... [-l] [--json] [--deep]",
      [&](const std::string& path) { return ListOne(args, path); });
}

// The names' encoding for an open disc: --names, or its region's.
bool NamesOf(const Arguments& args, const OpenImage& disc, platform::NameEncoding* names) {
  // The fourth byte of the disc header is the last letter of the four-letter game code, the same
  // letter Build reads as gameId[3]. ChooseNames turns 'J' into Shift-JIS and anything else into
  // Latin-1, unless --names was given.
  return command::ChooseNames(args.names, args.hasNames, static_cast<char>(disc.header.raw[3]),
                              names);
}

int ListOne(const Arguments& args, const std::string& path) {
  OpenImage disc;
  if (!disc.Open(path)) return 1;
  platform::NameEncoding names;
  if (!NamesOf(args, disc, &names)) return 1;
  command::ListingExtras extras;
  // Right-aligns the offset in ten columns followed by two spaces; directories show "-". The
  // temporary returned by Hex lives until the end of the full expression, which covers the
  // snprintf call.
  extras.columns = [](const WalkEntry& entry) {
    char column[32];
    snprintf(column, sizeof column, "%10s  ",
             entry.isDirectory ? "-" : Hex(entry.dataOffset).c_str());
    return std::string(column);
  };
  // --deep goes through ListDeep, which prints its own size and archive columns, so the
  // data-offset extras apply only to the flat listing.
  if (args.deep) return command::ListDeep(disc.table, disc.image(), names, args.json, args.longList);
  return command::ListTable(disc.table, names, args.json, args.longList, extras);
}

// The container's lines of info: its format, and for a container the
// method, level, chunk size, stored size and ratio.
std::string ContainerText(const ContainerInfo& c) {
  std::string text = std::string("container:          ") + ContainerFormatName(c.format);
  // A plain image gets the format line only, because it has no method, chunks or stored size to
  // show.
  if (c.format == ContainerFormat::kPlain) return text + "\n";
  char ratio[32];
  // The stored size as a percentage of the plain image, with one decimal: 700 MiB stored for a
  // 1400 MiB disc gives "50.0%". A zero discSize prints 0.0 instead of dividing by zero.
  snprintf(ratio, sizeof ratio, "%.1f%%",
           c.discSize == 0 ? 0.0 : 100.0 * double(c.storedSize) / double(c.discSize));
  text += std::string(", ") + ContainerMethodName(c.method);
  // In the text form only WIA and RVZ show a level; the JSON form carries "level" for every
  // container.
  if (c.format == ContainerFormat::kWia || c.format == ContainerFormat::kRvz) {
    text += " level " + std::to_string(c.level);
  }
  return text + ", " + std::to_string(c.chunkSize) + "-byte chunks\n" +
         "stored size:        " + std::to_string(c.storedSize) + " bytes (" + ratio +
         " of the image)\n";
}

std::string ContainerJson(const ContainerInfo& c) {
  std::string json = std::string("{\"format\":\"") + ContainerFormatName(c.format) + "\"";
  if (c.format != ContainerFormat::kPlain) {
    char ratio[32];
    // JSON gives the ratio as a fraction with four decimals, so the same 700-of-1400 MiB case is
    // 0.5000 here but "50.0%" in the text form.
    snprintf(ratio, sizeof ratio, "%.4f",
             c.discSize == 0 ? 0.0 : double(c.storedSize) / double(c.discSize));
    json += std::string(",\"method\":\"") + ContainerMethodName(c.method) +
            "\",\"level\":" + std::to_string(c.level) +
            ",\"chunkSize\":" + std::to_string(c.chunkSize) +
            ",\"storedSize\":" + std::to_string(c.storedSize) + ",\"ratio\":" + ratio;
  }
  return json + "}";
}

// Declared ahead for the lambda in Info.
int InfoOne(const Arguments& args, const std::string& path);

int Info(const Arguments& args) {
  return command::ForEachInput(
      args.words, args.json, "usage: discpack info IMAGE... [--json]",
      [&](const std::string& path) { return InfoOne(args, path); });
}

int InfoOne(const Arguments& args, const std::string& path) {
  OpenImage disc;
  if (!disc.Open(path)) return 1;
  platform::NameEncoding names;
  if (!NamesOf(args, disc, &names)) return 1;
  DiscInfo info;
  std::string error;
  // Reads the facts the disc holds about itself. Failures are worded like an open failure,
  // although the header and table have already been read by then.
  if (!ReadDiscInfo(disc.image(), disc.header, disc.table, &info, &error)) {
    Complain("damaged image " + EscapeControlBytes(path) + ": " + error);
    return 1;
  }
  // The title in the names' encoding (as stored where it is not text there).
  std::string converted;
  // ShownPath may return a view into info.title itself. The view is copied into a new string
  // before the assignment, so it is never read after info.title has been replaced.
  info.title = std::string(command::ShownPath(info.title, names, &converted));
  auto n = [](uint64_t value) { return std::to_string(value); };
  std::string out;
  if (args.json) {
    // Every text field passes through JsonString, and numbers go out as decimal digits. The text
    // form below escapes control bytes instead, so a hostile title cannot drive the terminal.
    out = "{\"gameCode\":" + JsonString(info.gameCode) + ",\"maker\":" + JsonString(info.maker) +
          ",\"discNumber\":" + n(info.discNumber) + ",\"version\":" + n(info.version) +
          ",\"title\":" + JsonString(info.title) +
          ",\"mainExecutable\":{\"offset\":" + n(info.dolOffset) + ",\"size\":" + n(info.dolSize) +
          "},\"fileSystemTable\":{\"offset\":" + n(info.fstOffset) + ",\"size\":" +
          n(info.fstSize) + ",\"maxSize\":" + n(info.fstMaxSize) +
          "},\"apploader\":{\"date\":" + JsonString(info.apploaderDate) + ",\"size\":" +
          n(info.apploaderSize) + "},\"files\":" + n(info.files) +
          ",\"directories\":" + n(info.directories) + ",\"fileBytes\":" + n(info.fileBytes) +
          ",\"imageSize\":" + n(info.imageSize) + ",\"container\":" + ContainerJson(disc.container) +
          "}\n";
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
          "image size:         " + n(info.imageSize) + "\n" + ContainerText(disc.container);
  }
  // A failed write to standard output is reported by Print itself; here it only turns into status
  // 1.
  return Print(out) ? 0 : 1;
}

// Writes |length| bytes of the image at |offset| as |name| in |dir|.
bool WriteSystemFile(OpenImage& disc, const platform::Directory& dir, const char* name,
                     uint64_t offset, uint64_t length) {
  std::string error;
  platform::NewFile out;
  if (!out.Create(dir, name, &error)) {
    Complain(std::string("sys/") + name + ": cannot create: " + error);
    return false;
  }
  // CopyTo returns how many bytes it copied. A short count with no error text means the image
  // ended before the part did, which the message below calls "cut short".
  const uint64_t copied = disc.image().CopyTo(out.file(), offset, length, &error);
  // Thanks to short-circuit evaluation, Commit is reached only when the copy was whole and left no
  // error text; when the copy failed, its error is the one reported.
  if (copied != length || !error.empty() || !out.Commit(&error)) {
    Complain(std::string("sys/") + name + ": " +
             (error.empty() ? std::string("the image was cut short") : error));
    return false;
  }
  return true;
}

// Bytes done of all, and the rate, on standard error when it is a
// terminal, redrawn at most every tenth of a second.
class ProgressLine {
 public:
  // Draws only when the caller wants it and standard error is a terminal. Extract passes !verbose
  // so the line does not mix with the listing printed to standard output.
  explicit ProgressLine(bool wanted = true)
      : shown_(wanted && platform::IsTerminal(platform::StandardStream::kError)) {}
  void Step(uint64_t done, uint64_t total) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // Calls arriving within a tenth of a second of the last drawing are skipped. A call with done
    // equal to total is always drawn, so the last line shows the finished count.
    if (done < total && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    // The rate is the average since construction, not the speed of the latest step. Zero elapsed
    // seconds shows 0 instead of dividing by zero.
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char line[96];
    // The leading "\r" makes each line overwrite the one before, and the trailing spaces cover
    // what a longer earlier line leaves behind. Sizes are whole MiB rounded down, so 1.5 GiB shows
    // as 1536.
    snprintf(line, sizeof line, "\rdiscpack: %llu of %llu MiB, %.0f MiB/s  ",
             static_cast<unsigned long long>(done >> 20),
             static_cast<unsigned long long>(total >> 20),
             seconds > 0 ? double(done) / (1 << 20) / seconds : 0.0);
    platform::WriteStderr(line);
    drawn_any_ = true;
  }
  void Clear() {
    // Sixty blanks between two carriage returns wipe the line, leaving the cursor at its start for
    // the next message. Nothing is written when no line was ever drawn.
    if (drawn_any_) platform::WriteStderr("\r" + std::string(60, ' ') + "\r");
  }

 private:
  bool shown_;
  bool drawn_any_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Starts at the clock's epoch, so the first Step draws unless the clock itself reads less than a
  // tenth of a second past that epoch.
  std::chrono::steady_clock::time_point drawn_{};
};

int Extract(const Arguments& args) {
  if (args.words.empty()) {
    Complain(
        "usage: discpack extract IMAGE [PATH...] [-C DIR] [--sys] [-v] [-k | --skip-old-files] "
        "[--deep]");
    return 1;
  }
  const std::string image_path = args.words[0];
  ExtractOptions options;
  // The rule for existing files is chosen before the image is opened, so giving -k together with
  // --skip-old-files fails without any reading.
  if (!command::ChooseExistingFiles(args.keepOld, args.skipOld, &options.existing)) return 1;
  OpenImage disc;
  if (!disc.Open(image_path)) return 1;
  if (!NamesOf(args, disc, &options.names)) return 1;
  SystemArea area;
  std::string error;
  // The system area is located only for --sys, because only then are the apploader and executable
  // lengths needed from area.
  if (args.sys && !LocateSystemArea(disc.image(), disc.header, &area, &error)) {
    Complain("damaged image " + EscapeControlBytes(image_path) + ": " + error);
    return 1;
  }
  // The paths asked for that the image holds; only they (and the
  // directories on the way to them) are written, so a path that is not
  // there leaves no directory behind.
  PathSelection selection;
  bool ok = true;
  command::DeepPaths deep_paths;  // with --deep, paths may go through archives
  // Paths that are not found clear ok, while the run goes on for those that are. The image is
  // handed over only with --deep, so paths that go through archives are looked up only then. A
  // false return (an empty PATH) has already been said.
  if (!command::SelectPaths(disc.table, args.words, "image", &selection, &ok, options.names,
                            args.deep ? &disc.image() : nullptr, &deep_paths)) {
    return 1;
  }
  // Without --sys, and with nothing found to extract, nothing would be written, so the command
  // ends with status 1 before any directory exists.
  if (!args.sys && !deep_paths.any) return 1;  // nothing to write: no directory is made
  options.include = selection.Filter();
  // The default output directory is IMAGE_dir, the same place discdump writes to.
  const std::string dir_path = args.directory.empty() ? image_path + "_dir" : args.directory;
  const platform::Directory top = command::CreateOutputDirectory(dir_path);
  if (!top.IsOpen()) return 1;
  // Declared outside the if block because root may point at it, and the pointer must stay valid
  // after the block ends.
  platform::Directory files_dir;
  const platform::Directory* root = &top;
  if (args.sys) {
    // Both children are made before either is checked, so one message covers a failure of either.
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
      // Files on disk are kept or refused as the tree's are.
      if (options.existing != ExistingFiles::kReplace &&
          sys.Inspect(part.name) == platform::EntryKind::kFile) {
        const bool keep = options.existing == ExistingFiles::kKeep;
        Complain(EscapeControlBytes(dir_path) + "/sys/" + part.name +
                 ": a file of that name exists; " + (keep ? "not replaced" : "kept as it is"));
        if (keep) ok = false;
        continue;
      }
      // A failure marks the run failed but does not stop the loop, so every system file is still
      // attempted.
      if (!WriteSystemFile(disc, sys, part.name, part.offset, part.length)) ok = false;
    }
  }
  // A line of progress on a terminal (a long extraction, from a container
  // above all), unless the listing goes there too.
  uint64_t file_bytes = 0;
  // Entry 0 is the root and is skipped. Entries of type 0 count as files, and their lengthOrEnd is
  // added as a length: two files of 100 and 300 bytes give a total of 400.
  for (size_t i = 1; i < disc.table.entries.size(); ++i) {
    if (disc.table.entries[i].type == 0) file_bytes += disc.table.entries[i].lengthOrEnd;
  }
  ProgressLine progress(!args.verbose);
  uint64_t copied = 0;
  // TallyImage reports the bytes read through it. min keeps the shown count from passing the file
  // total when more bytes are read than the files hold.
  TallyImage counted(disc.image(), [&](uint64_t done) {
    copied += done;
    progress.Step(std::min(copied, file_bytes), file_bytes);
  });
  if (!command::ExtractEntries(disc.table, counted, *root, options, args.verbose, args.deep,
                               deep_paths)) {
    ok = false;
  }
  // The progress line is wiped once extraction ends, so a later message on standard error starts
  // on a clean line.
  progress.Clear();
  return ok ? 0 : 1;
}

int Cat(const Arguments& args) {
  // Exactly one image and one path. With --force, CatFile writes the bytes even when standard
  // output is a terminal.
  if (args.words.size() != 2) {
    Complain("usage: discpack cat IMAGE PATH");
    return 1;
  }
  OpenImage disc;
  if (!disc.Open(args.words[0])) return 1;
  platform::NameEncoding names;
  if (!NamesOf(args, disc, &names)) return 1;
  return command::CatFile(disc.table, disc.image(), args.words[1], args.force, "image", names);
}

// The build options the command line gives; false, said, when one does not
// fit.
bool ReadBuildOptions(const Arguments& args, platform::NameEncoding names,
                      BuildOptions* options) {
  if (args.hasGameId) {
    // CheckGameId returns an empty text when the id is acceptable, and otherwise the problem to
    // report after the option as given.
    const std::string problem = CheckGameId(args.gameId);
    if (!problem.empty()) {
      Complain("--game-id=" + EscapeControlBytes(args.gameId) + ": " + problem);
      return false;
    }
    options->gameId = args.gameId;
  }
  if (args.hasTitle) {
    std::string disc_title;
    // The title is turned from host text into the names' encoding first, so CheckTitle judges the
    // bytes that will actually be stored. Text that has no form in that encoding is refused.
    if (!platform::HostNameToDisc(args.title, names, &disc_title)) {
      Complain("--title: the text has no form in the names' encoding (see --names)");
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
    // At most six digits keeps stoull far from overflow and from throwing. "4096" passes; "3000"
    // fails the power-of-two test, since 3000 & 2999 is nonzero; "0x10" fails the digit test.
    const bool digits = args.align.size() <= 6 &&
                        args.align.find_first_not_of("0123456789") == std::string::npos;
    if (digits) align = std::stoull(args.align);
    // align & (align - 1) is zero only for powers of two, and for zero, which the lower bound
    // already excludes.
    if (!digits || align < kMinFileAlignment || align > kMaxFileAlignment ||
        (align & (align - 1)) != 0) {
      Complain("--align=" + EscapeControlBytes(args.align) +
               ": a power of two from 4 to 32768 is needed");
      return false;
    }
    options->alignment = align;
  }
  // trim and force are copied every time, unlike the settings above, which are set only when
  // given.
  options->trim = args.trim;
  options->force = args.force;
  return true;
}

// Whether |tree| is the layout extract --sys writes (files/ and sys/ with
// its system files) rather than a disc's root: only when the disc itself
// holds no /sys of its own.
bool IsSystemLayout(const platform::Directory& dir, const FileSystemTable& table) {
  // Both files/ and sys/ must be real directories, and sys/ must hold boot.bin as a file, before
  // the tree counts as what extract --sys writes.
  if (dir.Inspect("files") != platform::EntryKind::kDirectory ||
      dir.Inspect("sys") != platform::EntryKind::kDirectory) {
    return false;
  }
  std::string error;
  const platform::Directory sys = dir.OpenChild("sys", &error);
  if (!sys.IsOpen() || sys.Inspect("boot.bin") != platform::EntryKind::kFile) return false;
  TableWalk walk(table);
  // A disc with its own /sys could have extracted to a root that holds files/ and sys/ entries of
  // its own, so any /sys entry in the table makes the tree count as a root instead.
  while (walk.Next()) {
    if (walk.entry().path == "/sys") return false;
  }
  return true;
}

int VerifyOne(const Arguments& args, const std::string& path) {
  OpenImage disc;
  if (!disc.Open(path)) return 1;
  ImageReader& image = disc.image();
  platform::Digest md5(platform::DigestKind::kMd5), sha1(platform::DigestKind::kSha1);
  uint32_t crc = 0;
  // Reads are 4 MiB at a time: a 10 MiB image is read as 4, 4 and 2 MiB.
  std::vector<uint8_t> buffer(4 << 20);
  for (uint64_t at = 0; at < image.Size();) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), image.Size() - at));
    std::string cause;
    // Any short read stops the check and reports the disc offset where it happened. An empty cause
    // means the image ended early.
    if (image.ReadAt(at, buffer.data(), want, &cause) != want) {
      Complain("damaged image " + EscapeControlBytes(path) + ": at disc offset " +
               std::to_string(at) + ": " +
               (cause.empty() ? std::string("the image was cut short") : cause));
      return 1;
    }
    // Crc32 continues from the previous value, so one pass over the image feeds all three digests
    // at once.
    crc = Crc32(buffer.data(), want, crc);
    md5.Update(buffer.data(), want);
    sha1.Update(buffer.data(), want);
    at += want;
  }
  char crc_text[16];
  // Eight lowercase hex digits, zero-padded, so the CRC32 column always has the same width.
  snprintf(crc_text, sizeof crc_text, "%08x", crc);
  const std::string md5_text = platform::HexOf(md5.Finish());
  const std::string sha1_text = platform::HexOf(sha1.Finish());
  std::string out;
  if (args.json) {
    out = "{\"size\":" + std::to_string(image.Size()) + ",\"crc32\":\"" + crc_text +
          "\",\"md5\":\"" + md5_text + "\",\"sha1\":\"" + sha1_text + "\",\"container\":" +
          ContainerJson(disc.container) + "}\n";
  } else {
    out = std::string("size:   ") + std::to_string(image.Size()) + " bytes\n" +
          "crc32:  " + crc_text + "\nmd5:    " + md5_text + "\nsha1:   " + sha1_text + "\n";
  }
  return Print(out) ? 0 : 1;
}

int Verify(const Arguments& args) {
  return command::ForEachInput(
      args.words, args.json, "usage: discpack verify IMAGE... [--json]",
      [&](const std::string& path) { return VerifyOne(args, path); });
}

// A number of a size option: digits, with K or M for KiB or MiB.
bool ParseSize(const std::string& text, uint64_t* value) {
  // At most nine leading digits are read, keeping stoull in range and the shifted result within 64
  // bits. "128K" gives 131072 and "2M" gives 2097152. "1234567890" reads nine digits and leaves
  // "0" as its unit, which fails.
  size_t digits = 0;
  while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return false;
  uint64_t number = std::stoull(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  if (unit == "K" || unit == "k" || unit == "KiB") {
    number <<= 10;
  } else if (unit == "M" || unit == "m" || unit == "MiB") {
    number <<= 20;
  } else if (!unit.empty()) {
    return false;
  }
  *value = number;
  return true;
}

// The container OUT is written in: --format, else OUT's suffix.
bool ChooseFormat(const Arguments& args, const std::string& out, ContainerFormat* format) {
  // --format wins over the suffix, and takes only the four names. gcm is mapped to iso only as a
  // suffix.
  std::string name = args.format;
  if (name.empty()) {
    const size_t dot = out.find_last_of('.');
    // An OUT without a dot yields an empty name, which is refused. The suffix is lowercased first,
    // so "game.GCZ" picks gcz.
    name = dot == std::string::npos ? "" : out.substr(dot + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "gcm") name = "iso";
    if (name != "iso" && name != "ciso" && name != "gcz" && name != "rvz") {
      Complain(EscapeControlBytes(out) + ": the container is told by the suffix (.iso, .gcm, "
               ".ciso, .gcz, .rvz) or --format");
      return false;
    }
  }
  if (name == "iso") {
    *format = ContainerFormat::kPlain;
  } else if (name == "ciso") {
    *format = ContainerFormat::kCiso;
  } else if (name == "gcz") {
    *format = ContainerFormat::kGcz;
  } else if (name == "rvz") {
    *format = ContainerFormat::kRvz;
  } else {
    Complain("--format=" + EscapeControlBytes(name) + ": iso, ciso, gcz or rvz is needed");
    return false;
  }
  return true;
}

// Whether OUT's suffix names a container (build writes a plain image
// otherwise).
bool WantsContainer(const std::string& out) {
  // Build and replace use this so that a .ciso, .gcz or .rvz OUT gets a container without needing
  // --format; any other suffix keeps the plain image.
  const size_t dot = out.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string suffix = out.substr(dot + 1);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix == "ciso" || suffix == "gcz" || suffix == "rvz";
}

// The container options of convert: false, said, when one does not fit.
bool ReadWriteOptions(const Arguments& args, const std::string& out, WriteOptions* options) {
  if (!ChooseFormat(args, out, &options->format)) return false;
  if (!args.level.empty()) {
    // At most two digits here. The level's real range is left to CheckWriteOptions below.
    const bool digits = args.level.size() <= 2 &&
                        args.level.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
      Complain("--level=" + EscapeControlBytes(args.level) + ": a number is needed");
      return false;
    }
    options->level = std::stoi(args.level);
  }
  if (!args.chunk.empty() && !ParseSize(args.chunk, &options->chunkSize)) {
    Complain("--chunk=" + EscapeControlBytes(args.chunk) + ": a size is needed (128K, 2M)");
    return false;
  }
  if (!args.threads.empty()) {
    // At most three digits keeps stoul in range; the thread count itself is judged by
    // CheckWriteOptions.
    const bool digits = args.threads.size() <= 3 &&
                        args.threads.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
      Complain("-T " + EscapeControlBytes(args.threads) + ": a number of threads is needed");
      return false;
    }
    options->threads = static_cast<unsigned>(std::stoul(args.threads));
  }
  // CheckWriteOptions judges the options together, and returns an empty text when they fit.
  const std::string problem = CheckWriteOptions(*options);
  if (!problem.empty()) {
    Complain(problem);
    return false;
  }
  return true;
}

int Convert(const Arguments& args) {
  if (args.words.size() != 2) {
    Complain("usage: discpack convert IMAGE OUT [--format=iso|ciso|gcz|rvz] [--level=N] "
             "[--chunk=SIZE] [-T N]");
    return 1;
  }
  const std::string& in = args.words[0];
  const std::string& out = args.words[1];
  WriteOptions options;
  // The options and the terminal check come before the input is opened, so bad arguments fail
  // without reading anything.
  if (!ReadWriteOptions(args, out, &options)) return 1;
  if (command::RefuseTerminalOutput(out, "an image")) return 1;
  OpenImage disc;
  if (!disc.Open(in)) return 1;
  // Convert writes OUT while reading the input, so OUT may not be the same file. Build and replace
  // handle that case through a temporary file instead.
  if (out != "-" && platform::SameFile(in, out)) {
    Complain(EscapeControlBytes(out) + ": is the image converted; choose another name");
    return 1;
  }
  if (options.format == ContainerFormat::kCiso) {
    // CISO keeps whole blocks and no length; only a whole disc's is known.
    const uint64_t size = disc.image().Size();
    // A note, not an error: with a block of 2048 bytes, a 1000-byte image reads back as (1000 +
    // 2047) / 2048 * 2048 = 2048 bytes.
    const uint64_t block = CisoBlockFor(size, options.chunkSize);
    if (size % block != 0 && size != kStandardDiscSize) {
      Complain("note: CISO stores no length: this " + std::to_string(size) +
               "-byte image will read back padded with zeros to " +
               std::to_string((size + block - 1) / block * block) + " bytes");
    }
  }
  ProgressLine progress;
  options.progress = [&](uint64_t done, uint64_t total) { progress.Step(done, total); };
  std::string error;
  platform::NewFile file;
  platform::File stream;
  platform::File* target = nullptr;
  if (out == "-") {
    // Standard output can carry only the plain image, because a container's tables are written
    // last.
    if (options.format != ContainerFormat::kPlain) {
      Complain("a container is written to a file (its tables are written last); "
               "only --format=iso goes to standard output");
      return 1;
    }
    stream = platform::File::StandardOutput(&error);
    target = &stream;
  } else if (file.CreateAtPath(out, &error)) {
    target = &file.file();
  }
  // target stays null when CreateAtPath failed, and standard output may fail to open; both cases
  // report the error text.
  if (target == nullptr || !target->IsOpen()) {
    Complain(EscapeControlBytes(out) + ": " + error);
    return 1;
  }
  const bool written = WriteContainer(disc.image(), *target, options, &error);
  progress.Clear();
  uint64_t size = 0;
  // The stored size is queried only for a real file; for standard output it stays 0.
  if (written && out != "-") target->QuerySize(&size);
  // The new file takes OUT's name only through Commit. For standard output, Close reports what the
  // last writes could not.
  if (!written || (out != "-" && !file.Commit(&error)) || (out == "-" && !stream.Close(&error))) {
    Complain(EscapeControlBytes(out == "-" ? std::string("standard output") : out) + ": " + error);
    return 1;
  }
  if (!args.quiet) {
    command::SayWrote(out, std::string(ContainerFormatName(options.format)) + ", " +
                               std::to_string(size) + " bytes of a " +
                               std::to_string(disc.image().Size()) + "-byte image");
  }
  return 0;
}

// Where a build goes: OUT as a plain image, standard output ("-"), or a
// container chosen by OUT's suffix or --format, for which the image is
// built into a temporary file beside OUT first, then written into it. An
// OUT that is the image built from is likewise built into a temporary
// file, which takes OUT's name once the caller has let go of the image
// (Windows renames nothing over an open file).
class BuildTarget {
 public:
  // Reads what OUT is to be, built from |input| (a path, or empty); false,
  // said, when it cannot be.
  bool Prepare(const Arguments& args, const std::string& out, const std::string& input) {
    std::string error;
    // True when OUT is the very file the build reads from. Then the image is built into a
    // temporary file, and the input stays whole until Finish.
    over_input_ = out != "-" && !input.empty() && platform::SameFile(input, out);
    // A container is set up only when --format or OUT's suffix asks for one; otherwise container_
    // keeps the format it was constructed with.
    if (!args.format.empty() || WantsContainer(out)) {
      if (!ReadWriteOptions(args, out, &container_)) return false;
      if (container_.format != ContainerFormat::kPlain && out == "-") {
        Complain("a container is written to a file; only --format=iso goes to standard output");
        return false;
      }
    }
    const bool temporary = container_.format != ContainerFormat::kPlain || over_input_;
    if (temporary && !plain_.CreateAtPath(out, &error)) {
      Complain(EscapeControlBytes(out) + ": " + error);
      return false;
    }
    // The program, not the library, gives "-" its meaning.
    output_ = temporary    ? BuildOutput::Into(&plain_.file(), out)
              : out == "-" ? BuildOutput::StandardOutput()
                           : BuildOutput::File(out);
    return true;
  }

  const BuildOutput& output() const { return output_; }

  // Writes the container, when OUT is one, from the image built; false,
  // said, when it cannot be.
  bool Finish(const std::string& out, uint64_t image_size) {
    std::string error;
    if (container_.format == ContainerFormat::kPlain) {
      // For a plain image built over its input, Commit gives the temporary file OUT's name. That
      // works only once the caller has let go of the input.
      if (over_input_ && !plain_.Commit(&error)) {
        Complain(EscapeControlBytes(out) + ": " + error);
        return false;
      }
      return true;
    }
    // The plain image built into the temporary file is read back as the source of the container,
    // with the size the build reported.
    OpenFileImage image(plain_.file(), image_size);
    platform::NewFile file;
    ProgressLine progress;
    container_.progress = [&](uint64_t done, uint64_t total) { progress.Step(done, total); };
    const bool written = file.CreateAtPath(out, &error) &&
                         WriteContainer(image, file.file(), container_, &error);
    progress.Clear();
    // The stored size is taken from the container file before Commit, for the summary line that
    // Stored gives.
    if (!written || !file.file().QuerySize(&stored_, &error) || !file.Commit(&error)) {
      Complain(EscapeControlBytes(out) + ": " + error);
      return false;
    }
    return true;
  }

  // " (RVZ, N stored)" for a container, for the summary line.
  std::string Stored() const {
    // Empty for a plain image, so the summary line shows no container part.
    if (container_.format == ContainerFormat::kPlain) return "";
    return std::string(" (") + ContainerFormatName(container_.format) + ", " +
           std::to_string(stored_) + " stored)";
  }

 private:
  WriteOptions container_;
  bool over_input_ = false;
  platform::NewFile plain_;
  // A placeholder until Prepare sets the real output.
  BuildOutput output_ = BuildOutput::File("");
  uint64_t stored_ = 0;
};

int Build(const Arguments& args) {
  if (args.words.size() != 2) {
    Complain("usage: discpack build TREE OUT --from IMAGE, or discpack build DIR OUT [--trim]");
    return 1;
  }
  const std::string& in = args.words[0];
  const std::string& out = args.words[1];
  BuildOptions options;
  // The terminal check comes before any scanning, so an image is never built only to be refused.
  if (command::RefuseTerminalOutput(out, "an image")) return 1;
  ScanOptions scan;
  scan.followLinks = args.dereference;
  std::string error;
  SourceNode tree;
  BuildReport report;
  FolderPackReport folders;
  SystemFiles system;
  // The directory the user gave, opened once: everything below is reached
  // from it. Its files/ and sys/ must be directories of their own, not
  // links to elsewhere.
  platform::Directory dir = platform::Directory::OpenExisting(in, &error);
  if (!dir.IsOpen()) {
    Complain(EscapeControlBytes(in) + ": " + error);
    return 1;
  }
  // files/ and sys/ are opened as children of the directory already open. OpenSystemFiles may
  // report several lines, hence ComplainLines.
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
  // The names' encoding, as the disc's region (its game code's last letter,
  // the new game id's where one is given) has it, and the build options
  // read in it.
  auto read_options = [&](uint8_t disc_region) {
    // A new six-character game id's fourth letter decides the region, so the encoding follows the
    // new code: --game-id=GALJ01 picks Shift-JIS for names and the title.
    const char region = args.hasGameId && args.gameId.size() == 6
                            ? args.gameId[3]
                            : static_cast<char>(disc_region);
    return command::ChooseNames(args.names, args.hasNames, region, &scan.names) &&
           ReadBuildOptions(args, scan.names, &options);
  };
  BuildTarget target;
  // Prepare runs before the source image is opened, with --from as the input, so a build over that
  // same image goes through a temporary file.
  if (!target.Prepare(args, out, args.from)) return 1;
  const BuildOutput& output = target.output();
  OpenImage disc;  // the image built from, let go of before OUT is complete
  if (!args.from.empty()) {
    if (!disc.Open(args.from)) return 1;
    // OUT may be the image itself: the new image takes its name only when
    // complete, and the image stays open (and whole) until then.
    if (!read_options(disc.header.raw[3])) return 1;
    bool scanned = false;
    // A tree laid out as extract --sys writes it also contributes its sys/ files. Any other tree
    // is scanned as the disc's root.
    if (IsSystemLayout(dir, disc.table)) {
      platform::Directory files;
      if (!open_layout(&files)) return 1;
      options.system = &system;
      scanned = ScanTree(std::move(files), in + "/files", &tree, &error, scan);
    } else {
      scanned = ScanTree(std::move(dir), in, &tree, &error, scan);
    }
    // Directories that stand for archives (a deep extraction's) are packed
    // back into their files first.
    if (!scanned ||
        !PackArchiveFolders(disc.table, disc.image(), &tree, 0, &folders, &error) ||
        !BuildFromImage(DiscRead{disc.image(), disc.header, disc.table}, tree, output, options,
                        &report, &error)) {
      ComplainLines(error);
      return 1;
    }
  } else {
    platform::Directory files;
    if (!open_layout(&files)) return 1;
    // Without --from there is no disc header, so the region comes from the fourth byte of
    // sys/boot.bin.
    if (!read_options(system.boot[3])) return 1;
    if (!ScanTree(std::move(files), in + "/files", &tree, &error, scan) ||
        !BuildFromSystemArea(system, tree, output, options, &report, &error)) {
      ComplainLines(error);
      return 1;
    }
  }
  // The image is let go of before Finish, which may rename the new image over it.
  disc.reader.reset();
  if (!target.Finish(out, report.imageSize)) return 1;
  if (!args.quiet) {
    const auto n = [](uint64_t value) { return std::to_string(value); };
    std::string line = n(report.imageSize) + " bytes" + target.Stored() + "; ";
    if (args.from.empty()) {
      line += n(report.files) + " files";
    } else {
      line += "files: " + n(report.filesKept) + " kept, " + n(report.filesChanged) +
              " changed, " + n(report.filesMoved) + " moved, " + n(report.filesAdded) +
              " added, " + n(report.filesRemoved) + " removed";
      // The archive part of the summary is shown only when some archive folder was kept or
      // repacked.
      if (folders.archivesKept + folders.archivesRepacked > 0) {
        line += "; archives: " + n(folders.archivesKept) + " kept, " +
                n(folders.archivesRepacked) + " repacked (files inside: " +
                n(folders.filesKept) + " kept, " + n(folders.filesChanged) + " changed, " +
                n(folders.filesAdded) + " added, " + n(folders.filesRemoved) + " removed)";
      }
      if (report.bytesCleared > 0) {
        line += "; " + n(report.bytesCleared) + " bytes of removed and moved files zeroed";
      }
      if (report.systemChanged) line += "; system files from " + EscapeControlBytes(in) + "/sys";
      if (report.dolMoved) line += "; executable moved";
      if (report.tableMoved) line += "; table moved";
      if (!report.systemAreaProblem.empty()) {
        line += "; the image's system area was not found (" + report.systemAreaProblem +
                "): its bytes were kept only where nothing else went";
      }
    }
    command::SayWrote(out, line);
  }
  return 0;
}

}  // namespace

// discpack replace IMAGE OUT PATH=FILE...: the image with those files
// replaced or added, through archives, nothing extracted.
int Replace(const Arguments& args) {
  // IMAGE, OUT and at least one PATH=FILE are required.
  if (args.words.size() < 3) {
    Complain("usage: discpack replace IMAGE OUT PATH=FILE...");
    return 1;
  }
  const std::string& in = args.words[0];
  const std::string& out = args.words[1];
  if (command::RefuseTerminalOutput(out, "an image")) return 1;
  OpenImage disc;
  if (!disc.Open(in)) return 1;
  platform::NameEncoding names;
  BuildOptions options;
  if (!NamesOf(args, disc, &names) || !ReadBuildOptions(args, names, &options)) return 1;
  std::vector<ArchivePatch> patches;
  // The words after IMAGE and OUT are the patches. Each FILE is read whole here, before any output
  // is prepared.
  if (!command::ReadPatches(std::vector<std::string>(args.words.begin() + 2, args.words.end()),
                            names, &patches)) {
    return 1;
  }
  BuildTarget target;
  // IMAGE is given as the input, so an OUT that is IMAGE itself is built into a temporary file
  // first.
  if (!target.Prepare(args, out, in)) return 1;
  SourceNode tree;
  ArchivePatchReport patched;
  BuildReport report;
  std::string error;
  // The patched table becomes a source tree, and BuildFromImage then keeps every other byte of the
  // image in its place.
  if (!PatchImageTree(disc.table, disc.image(), patches, 0, &tree, &patched, &error) ||
      !BuildFromImage(DiscRead{disc.image(), disc.header, disc.table}, tree, target.output(),
                      options, &report, &error)) {
    ComplainLines(error);
    return 1;
  }
  disc.reader.reset();
  if (!target.Finish(out, report.imageSize)) return 1;
  if (!args.quiet) {
    const auto n = [](uint64_t value) { return std::to_string(value); };
    command::SayWrote(out, n(report.imageSize) + " bytes" + target.Stored() + "; " +
                               n(patched.replaced) + " replaced, " + n(patched.added) +
                               " added; archives repacked: " + n(patched.archivesRepacked) +
                               "; files moved: " + n(report.filesMoved));
  }
  return 0;
}

// discpack diff A B: the paths added, removed or changed from A to B,
// each an image or a directory (a tree as extract writes it).
int Diff(const Arguments& args) {
  if (args.words.size() != 2) {
    Complain("usage: discpack diff A B [--deep] [--json]");
    // Trouble ends with 2, because 1 means the sides differ.
    return 2;
  }
  // The names of both sides in the encoding of the first image's region.
  platform::NameEncoding names = platform::NameEncoding::kLatin1;
  bool names_known = false;
  command::DiffSide sides[2];
  bool tree[2];  // a directory (a tree), read once the names are known
  for (int k = 0; k < 2; ++k) {
    const std::string& path = args.words[k];
    // Directories are only noted in this first loop, because a tree's names can be read only once
    // the encoding is known from an image side.
    tree[k] = platform::InspectPath(path) == platform::EntryKind::kDirectory;
    if (tree[k]) continue;
    OpenImage disc;
    if (!disc.Open(path)) return 2;
    // Only the first image side chooses the names' encoding; the second image is read in the same
    // encoding.
    if (!names_known && !NamesOf(args, disc, &names)) return 2;
    names_known = true;
    if (!command::CollectTable(disc.table, disc.image(), args.deep, path, &sides[k])) return 2;
  }
  // When both sides are trees, 'E' stands in for a non-Japanese region, so names are read as
  // Latin-1 unless --names says otherwise.
  if (!names_known && !command::ChooseNames(args.names, args.hasNames, 'E', &names)) return 2;
  for (int k = 0; k < 2; ++k) {
    if (tree[k] && !command::CollectTree(args.words[k], args.deep, names, &sides[k])) return 2;
  }
  // ReportDiff gives 0 when the sides are the same, 1 when they differ, and 2 when standard output
  // failed.
  return command::ReportDiff(sides[0], sides[1], args.json, names);
}

int RunDiscpack(const std::vector<std::string>& args) {
  // The program name is set first, because every message after this is prefixed with it.
  command::SetProgramName("discpack");
  // RunCommands handles the general arguments, parses the rest, and calls the command named. An
  // unknown name is said and ends with 1, while a parse error under diff ends with 2.
  return command::RunCommands<Arguments>(
      args, kUsage, kVersion, ParseArguments,
      {{"list", List}, {"info", Info}, {"extract", Extract}, {"cat", Cat}, {"build", Build}, {"replace", Replace},
       {"diff", Diff},
       {"convert", Convert}, {"verify", Verify}});
}
