// SPDX-License-Identifier: MIT
#include "discdump/discdump_run.h"

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "disc/disc_image.h"
#include "tree/image_reader.h"
#include "tree/tree_extract.h"

namespace {

// Reports a problem on standard error. Standard output carries only the
// count line and the listing, so the two never mix in a pipe.
void Complain(std::string_view what) {
  std::string text = "discdump: ";
  text += what;
  text += '\n';
  platform::WriteStderr(text);
}

// Prints one line on standard output and flushes it. A failed write (a
// closed console, a reader that has gone) drops the line and nothing else:
// the extraction itself goes on.
void PrintLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  platform::WriteStdout(text);
}

}  // namespace

int RunDiscdump(const std::vector<std::string>& args) {
  if (args.empty()) {
    Complain("usage: discdump IMAGE");
    return 1;
  }
  const std::string image_path = args[0];
  std::string error;
  FileImage image;
  if (!image.Open(image_path, &error)) {
    Complain("cannot open image " + image_path + ": " + error);
    return 1;
  }
  DiscHeader header;
  FileSystemTable table;
  if (!ReadDisc(image, &header, &table, &error)) {
    Complain("damaged image " + image_path + ": " + error);
    return 1;
  }

  // The count line is out before anything is created on disk.
  PrintLine(std::to_string(table.entries.size()) + kCountLineText);

  const std::string root_path = image_path + kOutputRootSuffix;
  const platform::Directory root =
      platform::Directory::CreateOrOpen(root_path, &error);
  if (!root.IsOpen()) {
    Complain("cannot create output directory " + root_path + ": " + error);
    return 1;
  }
  const ExtractConsole console{PrintLine, Complain};
  const size_t failures = ExtractTree(table, image, root, console);
  if (failures > 0) {
    Complain(std::to_string(failures) + " of " +
             std::to_string(table.entries.size() - 1) +
             " entries were not extracted whole");
    return 1;
  }
  return 0;
}
