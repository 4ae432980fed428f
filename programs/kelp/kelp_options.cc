// SPDX-License-Identifier: MIT
#include "kelp/kelp_options.h"

// Turns kelp's argument list into a KelpOptions record, and holds the help text that -h prints.
// ParseKelpOptions walks the arguments once, in order, so a later option overrides an earlier one:
// -d -z compresses. Long options are matched by whole name and short ones letter by letter within
// a cluster. The three settings that take a value go through ParseThreads, ParseSuffix and
// ParseFormat, which fill the record or write the message to error. Any failure stops parsing at
// once and leaves the record partly filled, and the operands gather in files.
const char kKelpUsage[] =
    "usage: kelp [OPTION]... [FILE]...\n"
    "Compress FILEs into Yaz0 (FILE.yaz0), or decompress them; the sources\n"
    "are kept. No FILE, or -, reads standard input and writes standard output.\n"
    "\n"
    "  -d, --decompress   decompress: FILE.yaz0 gives FILE; FILE.szs gives\n"
    "                     FILE.sarc, FILE.arc or FILE.bin after its content\n"
    "  -z, --compress     compress (the default)\n"
    "  -c, --stdout       write to standard output\n"
    "  -o FILE            write to FILE (one input only)\n"
    "  -f, --force        replace existing outputs; write to a terminal\n"
    "  -t, --test         decompress and check, write nothing\n"
    "  -l, --list         list stored and declared sizes, the ratio and the\n"
    "                     format of each file (--json: one JSON document)\n"
    "  -q, --quiet        no warnings or progress\n"
    "  -v, --verbose      say what was done with each file\n"
    "      --best         the smallest stream there is (slower); also -9\n"
    "      --fast         the greedy stream (the default); also -1 to -8\n"
    "      --format=FMT   compress to yaz0 (the default) or yay0 (FILE.yay0;\n"
    "                     X.arc gives X.szp); -d, -t and -l tell either by\n"
    "                     content\n"
    "  -T N, --threads=N  use N cores (0, the default: all): N files at once, or\n"
    "                     for a single file, its compression on N cores\n"
    "                     (at most 256)\n"
    "  -S SUF, --suffix=SUF  the suffix of compressed files (default .yaz0;\n"
    "                     .arc and .sarc files become .szs)\n"
    "  -r, --recursive    compress the files in directories, or decompress the\n"
    "                     compressed ones (links are not followed)\n"
    "  -k, --keep         keep the sources (the default)\n"
    "      --rm           remove each source once its output is written\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "\n"
    "Long options take their value after = or a space.\n"
    "Yaz0 carries no checksum: -t checks that a stream is well formed and\n"
    "decodes to its declared size, not that the data is what was packed.\n"
    "\n"
    "Exit status: 0 when every file went well, 1 when one did not, 2 when\n"
    "all went well but with a warning (bytes after a file's last stream, a\n"
    "file without a known suffix to decompress).\n";

namespace {

// The match is exact and case-sensitive, so "YAZ0" or "yaz0 " is rejected and the format already
// set stays as it was.
bool ParseFormat(const std::string& text, KelpOptions* options, std::string* error) {
  if (text == "yaz0") {
    options->format = KelpFormat::kYaz0;
  } else if (text == "yay0") {
    options->format = KelpFormat::kYay0;
  } else {
    *error = "--format takes yaz0 or yay0, not '" + text + "'";
    return false;
  }
  return true;
}

// An empty suffix is refused, and so is any suffix holding / or \, so that appending it only
// lengthens the file name and never adds a path part.
bool ParseSuffix(const std::string& text, KelpOptions* options, std::string* error) {
  if (text.empty() || text.find_first_of("/\\") != std::string::npos) {
    *error = "-S takes a suffix without separators, not '" + text + "'";
    return false;
  }
  options->suffix = text;
  return true;
}

// Only plain decimal digits are accepted, one to four of them, so std::stoi can neither throw nor
// overflow. "0" through "9999" pass, while "-1", "+2", "1e3" and "12345" fail. No upper cap is
// applied here; Run lowers the count to at most 256.
bool ParseThreads(const std::string& text, KelpOptions* options, std::string* error) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    *error = "-T takes a number of threads, not '" + text + "'";
    return false;
  }
  options->threads = std::stoi(text);
  return true;
}

}  // namespace

bool ParseKelpOptions(const std::vector<std::string>& args, KelpOptions* options,
                      std::string* error) {
  // A bare "--" sets this, and every later argument is then a file, even one that starts with a
  // dash.
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // These are operands: a lone "-" for standard input, an empty or one-character argument, or
    // anything that does not start with a dash.
    if (options_end || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      options->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      // Options with a value take it after "=" or as the next argument.
      std::string value;
      bool has_value = false;
      // The name is split at the first "=", so "--suffix=a=b" gives the value "a=b". "--threads="
      // gives an empty value, which ParseThreads then rejects.
      const size_t equals = name.find('=');
      if (equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
        has_value = true;
      }
      // A value taken from the next argument is used whatever it looks like, so "--suffix --force"
      // sets the suffix to "--force".
      if (name == "threads" || name == "suffix" || name == "format") {
        if (!has_value) {
          if (i + 1 == args.size()) {
            *error = "option --" + name + " needs a value";
            return false;
          }
          value = args[++i];
        }
        const bool parsed = name == "threads" ? ParseThreads(value, options, error)
                            : name == "suffix"  ? ParseSuffix(value, options, error)
                                                : ParseFormat(value, options, error);
        if (!parsed) return false;
        continue;
      }
      // Any other name given with "=" is refused here, before names are matched, so even
      // "--bogus=1" reports that it takes no value rather than that it is unknown.
      if (has_value) {
        *error = "option --" + name + " takes no value";
        return false;
      }
      // Each flag only records a setting, and clashing ones such as -o with -c are left for Run to
      // reject.
      if (name == "decompress" || name == "uncompress") {
        options->mode = KelpMode::kDecompress;
      } else if (name == "compress") {
        options->mode = KelpMode::kCompress;
      } else if (name == "stdout" || name == "to-stdout") {
        options->toStdout = true;
      } else if (name == "force") {
        options->force = true;
      } else if (name == "test") {
        options->mode = KelpMode::kTest;
      } else if (name == "list") {
        options->mode = KelpMode::kList;
      } else if (name == "quiet") {
        options->verbosity = 0;
      } else if (name == "verbose") {
        options->verbosity = 2;
      } else if (name == "best") {
        options->best = true;
      } else if (name == "fast") {
        options->best = false;
      } else if (name == "json") {
        options->json = true;
      } else if (name == "keep") {
        options->removeSource = false;
      } else if (name == "rm") {
        options->removeSource = true;
      } else if (name == "recursive") {
        options->recursive = true;
      } else if (name == "help") {
        options->help = true;
      } else if (name == "version") {
        options->version = true;
      } else {
        *error = "unknown option '" + arg + "'";
        return false;
      }
      continue;
    }
    // A cluster of short options: -dcf; -o, -T and -S take the rest or the
    // next.
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      // The rest of the cluster is the value, so "-T4" gives 4 and "-dSx" gives the suffix x. The
      // next argument is taken only when the letter ends its cluster, as in "-dT 4".
      if (c == 'o' || c == 'T' || c == 'S') {
        std::string value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          *error = std::string("option -") + c + " needs a value";
          return false;
        }
        // The -o value is stored unchecked, and an empty one reads afterwards the same as no -o at
        // all.
        if (c == 'o') {
          options->output = value;
        } else if (!(c == 'T' ? ParseThreads(value, options, error)
                              : ParseSuffix(value, options, error))) {
          return false;
        }
        // The value used up the rest of the argument, so no letters remain to parse in this
        // cluster.
        break;
      }
      switch (c) {
        case 'd': options->mode = KelpMode::kDecompress; break;
        case 'z': options->mode = KelpMode::kCompress; break;
        case 'c': options->toStdout = true; break;
        case 'f': options->force = true; break;
        case 't': options->mode = KelpMode::kTest; break;
        case 'l': options->mode = KelpMode::kList; break;
        case 'q': options->verbosity = 0; break;
        case 'v': options->verbosity = 2; break;
        case 'k': options->removeSource = false; break;
        case 'r': options->recursive = true; break;
        case 'h': options->help = true; break;
        case 'V': options->version = true; break;
        // Levels as gzip's: Yaz0 has two parses, the greedy one (1 to 8)
        // and the smallest (9).
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8':
          // Levels 1 to 8 all pick the greedy parse, so -3 after -9 undoes --best.
          options->best = false;
          break;
        case '9': options->best = true; break;
        default:
          *error = std::string("unknown option '-") + c + "'";
          return false;
      }
    }
  }
  // With no operands, or only "--", the run reads standard input and writes standard output.
  if (options->files.empty()) options->files.push_back("-");
  return true;
}
