// SPDX-License-Identifier: MIT
#include "kelp/kelp_output.h"

#include <cstring>

#include "codec/stream.h"
#include "codec/yay0.h"
#include "common/byte_order.h"
#include "common/display_text.h"

namespace kelp {

namespace {

// Archives compressed with the default suffix take the archive suffix in
// its place, the inverse of what -d does with .szs.
constexpr const char* kArchiveNames[] = {".arc", ".sarc"};
// What a .szs file holds, told by the first bytes of its content.
constexpr char kSarcMagic[] = "SARC";

// The suffixes compressing gives: of a file, and of an archive in place of
// .arc or .sarc.
const char* DefaultSuffix(const KelpOptions& options) {
  return options.format == KelpFormat::kYay0 ? kYay0Suffix : kSuffix;
}
const char* ArchiveSuffix(const KelpOptions& options) {
  return options.format == KelpFormat::kYay0 ? kYay0ArchiveSuffix : kArchiveSuffix;
}

}  // namespace

std::string Show(const std::string& name) { return EscapeControlBytes(name); }

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name's ending for what a .szs file holds, told by its first bytes.
const char* ContentExtension(const uint8_t* first, size_t count) {
  if (count >= 4 && std::memcmp(first, kSarcMagic, 4) == 0) return ".sarc";
  return ContentIsArchive(first, count) ? ".arc" : ".bin";
}

// Where the result of |input| goes when it is a file named after it (not
// standard output, not -o): its name, and whether the content adds the
// ending (.szs). False, with |problem| set, when no name can be made.
bool PlanOutput(const KelpOptions& options, const std::string& input, bool compress,
                std::string* path, bool* by_content, std::string* problem,
                bool* warning) {
  *by_content = false;
  if (warning != nullptr) *warning = false;
  path->clear();
  if (options.toStdout || (input == "-" && options.output.empty())) return true;
  if (!options.output.empty()) {
    *path = options.output;
    return true;
  }
  const std::string suffix = options.suffix.empty() ? DefaultSuffix(options) : options.suffix;
  if (compress) {
    if (EndsWith(input, suffix) && !options.force) {
      *problem = Show(input) + " already has the " + Show(suffix) + " suffix -- unchanged";
      if (warning != nullptr) *warning = true;
      return false;
    }
    *path = input + suffix;
    if (options.suffix.empty()) {
      for (const char* archive : kArchiveNames) {
        if (EndsWith(input, archive) && input.size() > std::strlen(archive) &&
            input[input.size() - std::strlen(archive) - 1] != '/') {
          *path = input.substr(0, input.size() - std::strlen(archive)) + ArchiveSuffix(options);
        }
      }
    }
    return true;
  }
  if (!options.suffix.empty() && EndsWith(input, options.suffix)) {
    *path = input.substr(0, input.size() - options.suffix.size());
  } else if (EndsWith(input, kSuffix)) {
    *path = input.substr(0, input.size() - std::strlen(kSuffix));
  } else if (EndsWith(input, kYay0Suffix)) {
    *path = input.substr(0, input.size() - std::strlen(kYay0Suffix));
  } else if (EndsWith(input, kArchiveSuffix) || EndsWith(input, kYay0ArchiveSuffix)) {
    *path = input.substr(0, input.size() - std::strlen(kArchiveSuffix));
    *by_content = true;
  } else {
    *problem = Show(input) + ": unknown suffix -- ignored (use -o or -c)";
    if (warning != nullptr) *warning = true;
    return false;
  }
  if (path->empty() || path->back() == '/' || path->back() == '\\') {
    *problem = Show(input) + ": no name is left without the suffix -- ignored (use -o)";
    return false;
  }
  return true;
}

// Whether -r takes |name| in a directory it walks: every file when
// compressing (but those that already have the suffix), the compressed
// ones by their suffix when decompressing, testing or listing.
bool TakenByWalk(const KelpOptions& options, const std::string& name) {
  const std::string suffix = options.suffix.empty() ? DefaultSuffix(options) : options.suffix;
  const bool compressed = EndsWith(name, suffix) || EndsWith(name, kSuffix) ||
                          EndsWith(name, kArchiveSuffix) || EndsWith(name, kYay0Suffix) ||
                          EndsWith(name, kYay0ArchiveSuffix);
  return options.mode == KelpMode::kCompress ? !EndsWith(name, suffix) : compressed;
}
// The first |want| (at most 4) decoded bytes of the Yay0 stream that
// starts |file| (|head|: its first |got| bytes), without reading it whole:
// four items take at most one mask word, eight link bytes and eight chunk
// bytes, each from the start of its area. These are read at their offsets
// and decoded as a small stream of their own (zeros where the file ends).
size_t Yay0PrefixOfFile(const platform::File& file, const uint8_t* head, size_t got,
                        uint8_t* first, size_t want) {
  Yay0Header header;
  std::string error;
  if (want > 4 || !ParseYay0Header(head, got, &header, &error)) return 0;
  constexpr uint32_t kMask = kYay0HeaderSize, kLinks = kMask + 4, kChunks = kLinks + 8;
  uint8_t small[kChunks + 8] = {};
  std::memcpy(small, head, kYay0HeaderSize);
  StoreBigEndian32(small + kYay0LinkOffsetField, kLinks);
  StoreBigEndian32(small + kYay0ChunkOffsetField, kChunks);
  file.ReadAt(kYay0HeaderSize, small + kMask, 4);
  file.ReadAt(header.linkOffset, small + kLinks, 8);
  file.ReadAt(header.chunkOffset, small + kChunks, 8);
  return DecodeYay0Prefix(small, sizeof small, first, want);
}
}  // namespace kelp
