// SPDX-License-Identifier: MIT
// The Python module gamedata: the libraries the programs stand on, as a
// Python user expects them (bytes in, bytes out; paths as str or
// os.PathLike; gamedata.Error with the programs' messages). Long work runs
// without the interpreter lock.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_build.h"
#include "codec/stream.h"
#include "common/byte_order.h"
#include "container/container.h"
#include "container/container_write.h"
#include "disc/disc_image.h"
#include "disc/image_build.h"
#include "disc/system_area.h"
#include "platform/platform.h"
#include "tree/image_reader.h"
#include "tree/table_walk.h"
#include "tree/tree_extract.h"
#include "tree/tree_scan.h"

namespace py = pybind11;

namespace {

// The module's exception: every failure, with the message the programs
// print for it.
PyObject* error_type = nullptr;

// The error is raised as gamedata.Error with |message|, and the throw hands it to pybind11.
// Because the function never returns, it can close a non-void function, as ReadEntry does at its
// end.
[[noreturn]] void Fail(const std::string& message) {
  PyErr_SetString(error_type, message.c_str());
  throw py::error_already_set();
}

// os.fspath accepts a str or any os.PathLike, and the result is converted to a std::string.
std::string PathOf(const py::object& path) {
  return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

// A ByteSink that appends each piece to a std::vector<uint8_t>. It never refuses a piece, so an
// encoder or decoder writing here never sees a failed write.
bool Append(void* context, const uint8_t* bytes, size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), bytes, bytes + count);
  return true;
}

py::bytes Bytes(const std::vector<uint8_t>& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Copies the bytes, so the work that follows, done with the interpreter lock released, touches no
// Python object.
std::vector<uint8_t> Vector(const py::bytes& data) {
  const std::string_view view = data;
  return std::vector<uint8_t>(view.begin(), view.end());
}

// Tells a Python callable of work done, from the working thread, the lock
// taken for the call only.
struct PyProgress {
  const py::object* callable;
  // last_index + 1 is passed as the count of input bytes done. The return value is the next
  // position at which to be called: 1% of total, but at least 65536 bytes on. For example, a total
  // of 10,000,000 asks again after 100,000 bytes, and a total of 1,000,000 after 65536.
  static int64_t Step(void* context, int64_t last_index, int64_t total) {
    auto* self = static_cast<PyProgress*>(context);
    {
      // The encoder runs with the lock released, so the lock is taken only around the Python call.
      py::gil_scoped_acquire locked;
      (*self->callable)(last_index + 1, total);
    }
    return last_index + std::max<int64_t>(total / 100, 1 << 16);
  }
};

py::bytes Compress(const py::bytes& data, StreamFormat format, bool best, unsigned threads,
                   const py::object& progress) {
  const std::vector<uint8_t> input = Vector(data);
  // Checked before the uint32_t cast passed to EncodeStream, so that cast cannot truncate.
  if (input.size() > kMaxYaz0InputSize) Fail("more than the 4294967295 bytes a stream describes");
  std::vector<uint8_t> out;
  std::string error;
  bool ok = false;
  {
    py::gil_scoped_release unlocked;
    StreamEncodeOptions options;
    options.format = format;
    options.parse = best ? Yaz0Parse::kSmallest : Yaz0Parse::kGreedy;
    options.threads = threads;
    options.padding = StreamPaddingFor(input.data(), input.size());
    PyProgress told{&progress};
    const Yaz0Progress step{PyProgress::Step, &told};
    // The callback is set only when a callable was given. told and step live on this scope's stack
    // until EncodeStream returns.
    if (!progress.is_none()) options.progress = &step;
    StreamEncodeResult result;
    ok = EncodeStream(input.data(), static_cast<uint32_t>(input.size()), ByteSink{Append, &out},
                      options, &result, &error);
  }
  if (!ok) Fail(error);
  return Bytes(out);
}

// Every stream of |data|, one after another, as kelp -d reads them.
py::bytes Decompress(const py::bytes& data) {
  const std::vector<uint8_t> input = Vector(data);
  struct Cursor {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
    static size_t Read(void* context, uint8_t* buffer, size_t capacity, std::string*) {
      auto* self = static_cast<Cursor*>(context);
      // The copy is limited to what remains of the input, so once it is used up Read returns 0.
      const size_t count = std::min(capacity, self->bytes->size() - self->at);
      std::memcpy(buffer, self->bytes->data() + self->at, count);
      self->at += count;
      return count;
    }
  } cursor{&input};
  std::vector<uint8_t> out;
  std::string error;
  StreamsDecodeResult result;
  bool ok = false;
  {
    py::gil_scoped_release unlocked;
    ok = DecodeStreams(Yaz0Source{Cursor::Read, &cursor}, ByteSink{Append, &out}, &result,
                       &error);
  }
  if (!ok) Fail(error);
  return Bytes(out);
}

py::object Detect(const py::bytes& data) {
  const std::string_view view = data;
  const auto* bytes = reinterpret_cast<const uint8_t*>(view.data());
  StreamFormat stream;
  // The tests run in order: stream, archive, container, then disc, and the first match names the
  // data.
  if (DetectStream(bytes, view.size(), &stream)) return py::str(StreamFormatName(stream));
  ArchiveFormat archive;
  if (DetectArchive(bytes, view.size(), &archive)) return py::str(ArchiveFormatName(archive));
  const ContainerFormat container = DetectContainer(bytes, view.size());
  if (container != ContainerFormat::kPlain) return py::str(ContainerFormatName(container));
  // The disc test needs at least 0x20 bytes before it reads the big-endian 32-bit field at
  // kDiscMagicField.
  if (view.size() >= 0x20 && LoadBigEndian32(bytes + kDiscMagicField) == kDiscMagic) {
    return py::str("GameCube disc");
  }
  return py::none();
}

// An entry of a disc's or an archive's table.
struct Entry {
  std::string path;
  bool isDirectory;
  uint64_t offset;
  uint64_t size;
};

// Entries come out in the order TableWalk visits them, each copied into an Entry so it outlives
// the walk.
std::vector<Entry> EntriesOf(const FileSystemTable& table) {
  std::vector<Entry> entries;
  TableWalk walk(table);
  while (walk.Next()) {
    const WalkEntry& e = walk.entry();
    entries.push_back({std::string(e.path), e.isDirectory, e.dataOffset, e.dataLength});
  }
  return entries;
}

// The bytes of the file at |path| ("/a/b" or "a/b") of |table|.
py::bytes ReadEntry(const FileSystemTable& table, ImageReader& image, std::string path) {
  // A leading slash is added, so "a/b" and "/a/b" match the same table path.
  if (path.empty() || path[0] != '/') path = "/" + path;
  TableWalk walk(table);
  while (walk.Next()) {
    const WalkEntry& e = walk.entry();
    if (e.isDirectory || e.path != path) continue;
    // The offset is compared with Size first, so Size - offset cannot wrap and the length test
    // cannot overflow.
    if (e.dataOffset > image.Size() || e.dataLength > image.Size() - e.dataOffset) {
      Fail(path + ": its data runs past the end");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(e.dataLength));
    std::string error;
    {
      py::gil_scoped_release unlocked;
      // The read runs without the lock. A short read that leaves error empty still gets a message,
      // so the test below catches it.
      if (image.ReadAt(e.dataOffset, bytes.data(), bytes.size(), &error) != bytes.size()) {
        error = "cannot read " + path + ": " + (error.empty() ? "the data was cut short" : error);
      }
    }
    if (!error.empty()) Fail(error);
    return Bytes(bytes);
  }
  // Reached only when no file entry has this path; Fail never returns, so no return statement is
  // needed.
  Fail(path + ": no such file");
}

// Extracts |table| from |image| into |dest| (all, or |paths|), as the
// programs do; fails when any entry was not extracted whole.
void ExtractAll(const FileSystemTable& table, ImageReader& source, const std::string& dest,
                const std::vector<std::string>& paths, const char* container,
                const py::object& progress = py::none()) {
  // The total sums lengthOrEnd over the entries from index 1 on whose type is 0; this is the
  // figure progress reports against.
  uint64_t total = 0;
  for (size_t i = 1; i < table.entries.size(); ++i) {
    if (table.entries[i].type == 0) total += table.entries[i].lengthOrEnd;
  }
  uint64_t copied = 0;
  // TallyImage reports bytes read as extraction runs. The running sum is clamped to total for the
  // callback, and the lock is retaken there because ExtractTree runs without it.
  TallyImage image(source, [&](uint64_t done) {
    copied += done;
    if (progress.is_none()) return;
    py::gil_scoped_acquire locked;
    progress(std::min(copied, total), total);
  });
  std::string error;
  const platform::Directory top = platform::Directory::CreateOrOpen(dest, &error);
  if (!top.IsOpen()) Fail("cannot create output directory " + dest + ": " + error);
  PathSelection selection(table, paths);
  // Fails when none of the requested paths is in the table, before anything is extracted.
  if (!selection.AnyFound()) Fail("none of the paths is in the " + std::string(container));
  std::vector<std::string> problems;
  size_t failures = 0;
  {
    py::gil_scoped_release unlocked;
    // The first console routine discards its text. The second collects the problem lines that make
    // up the raised message.
    const ExtractConsole console{[](std::string_view) {},
                                 [&](std::string_view text) { problems.emplace_back(text); }};
    ExtractOptions options;
    options.include = selection.Filter();
    options.container = container;
    failures = ExtractTree(table, image, top, console, options);
  }
  if (failures > 0) {
    std::string message = std::to_string(failures) + " entries were not extracted whole";
    for (const std::string& problem : problems) message += "\n" + problem;
    Fail(message);
  }
}

class Disc {
 public:
  explicit Disc(const py::object& path) : path_(PathOf(path)) {
    std::string error;
    auto file = std::make_unique<FileImage>();
    if (!file->Open(path_, &error)) Fail("cannot open image " + path_ + ": " + error);
    // The constructor opens the file, then its container, then the disc table, and checks the
    // names. Any failure raises, so no half-built Disc is left.
    if (!OpenContainer(std::move(file), &image_, &container_, &error)) {
      // When container_.lacking is set, the message names only the path; otherwise it calls the
      // file a damaged file of its container format.
      Fail((container_.lacking ? path_ : "damaged " + std::string(ContainerFormatName(container_.format)) +
                                            " file " + path_) +
           ": " + error);
    }
    if (!ReadDisc(*image_, &header_, &table_, &error) || !CheckNamesInside(table_, &error)) {
      Fail("damaged image " + path_ + ": " + error);
    }
  }

  py::dict Header() const {
    py::dict h;
    // The header fields are fixed width and cut at their first NUL. They are returned as bytes,
    // undecoded.
    auto text = [&](size_t at, size_t length) {
      std::string s(reinterpret_cast<const char*>(header_.raw + at), length);
      s.resize(std::strlen(s.c_str()));
      return py::bytes(s);
    };
    h["game_code"] = text(0, 4);
    h["maker"] = text(4, 2);
    // The disc number and version are single header bytes, returned as ints.
    h["disc_number"] = header_.raw[6];
    h["version"] = header_.raw[7];
    h["title"] = text(0x20, 0x3E0);
    h["fst_offset"] = header_.fstOffset;
    h["fst_size"] = header_.fstSize;
    return h;
  }

  py::dict Container() const {
    py::dict c;
    c["format"] = ContainerFormatName(container_.format);
    c["method"] = ContainerMethodName(container_.method);
    c["level"] = container_.level;
    c["chunk_size"] = container_.chunkSize;
    c["stored_size"] = container_.storedSize;
    c["disc_size"] = container_.discSize;
    return c;
  }

  std::vector<Entry> Files() const { return EntriesOf(table_); }
  // The reference is valid only while this Disc lives.
  ImageReader& Image() { return *image_; }
  py::bytes Read(const std::string& path) { return ReadEntry(table_, *image_, path); }
  void Extract(const py::object& dest, const py::object& paths, const py::object& progress) {
    std::vector<std::string> wanted;
    // paths None leaves the list empty, and ExtractAll receives no paths.
    if (!paths.is_none()) wanted = paths.cast<std::vector<std::string>>();
    ExtractAll(table_, *image_, PathOf(dest), wanted, "image", progress);
  }

  py::dict SystemFiles() {
    SystemArea area;
    std::string error;
    if (!LocateSystemArea(*image_, header_, &area, &error)) Fail("damaged image " + path_ + ": " + error);
    const struct {
      const char* name;
      uint64_t offset, length;
    } parts[] = {{"boot.bin", 0, kBootSize},
                 {"bi2.bin", kBi2Offset, kBi2Size},
                 {"apploader.img", kApploaderOffset, area.apploaderLength},
                 {"main.dol", area.dolOffset, area.dolLength},
                 {"fst.bin", header_.fstOffset, header_.fstSize}};
    py::dict files;
    for (const auto& part : parts) {
      std::vector<uint8_t> bytes(static_cast<size_t>(part.length));
      // Each part is read whole. A short read fails and names the part.
      if (image_->ReadAt(part.offset, bytes.data(), bytes.size(), &error) != bytes.size()) {
        Fail(std::string("cannot read ") + part.name + ": " + error);
      }
      files[part.name] = Bytes(bytes);
    }
    return files;
  }

  static void Rebuild(const py::object& tree, const py::object& out, const py::object& from,
                      const py::object& game_id, const py::object& title) {
    // The source disc is opened and checked before game_id and title are looked at.
    Disc disc(from);
    BuildOptions options;
    if (!game_id.is_none()) {
      options.gameId = game_id.cast<std::string>();
      const std::string problem = CheckGameId(options.gameId);
      if (!problem.empty()) Fail("game_id: " + problem);
    }
    if (!title.is_none()) {
      options.setTitle = true;
      options.title = title.cast<std::string>();
      const std::string problem = CheckTitle(options.title);
      if (!problem.empty()) Fail("title: " + problem);
    }
    const std::string tree_path = PathOf(tree), out_path = PathOf(out);
    SourceNode scanned;
    BuildReport report;
    std::string error;
    bool ok = false;
    {
      py::gil_scoped_release unlocked;
      // Scanning stops the chain on failure; building then reads through the already opened disc's
      // reader, header and table.
      ok = ScanTree(tree_path, &scanned, &error) &&
           BuildFromImage(DiscRead{*disc.image_, disc.header_, disc.table_}, scanned,
                          BuildOutput::File(out_path), options, &report, &error);
    }
    if (!ok) Fail(error);
  }

 private:
  std::string path_;
  std::unique_ptr<ImageReader> image_;
  ContainerInfo container_;
  DiscHeader header_;
  FileSystemTable table_;
};

void Convert(const py::object& source, const py::object& out, const std::string& format, int level,
             uint64_t chunk, unsigned threads, const py::object& progress) {
  Disc disc(source);
  WriteOptions options;
  const std::map<std::string, ContainerFormat> formats = {{"iso", ContainerFormat::kPlain},
                                                          {"ciso", ContainerFormat::kCiso},
                                                          {"gcz", ContainerFormat::kGcz},
                                                          {"rvz", ContainerFormat::kRvz}};
  const auto found = formats.find(format);
  // Any format name outside the four keys of the map fails before any work is done.
  if (found == formats.end()) Fail("format: iso, ciso, gcz or rvz is needed");
  options.format = found->second;
  options.level = level;
  options.chunkSize = chunk;
  options.threads = threads;
  if (!progress.is_none()) {
    // Called on this thread between batches of chunks, with the lock taken.
    options.progress = [&progress](uint64_t done, uint64_t total) {
      py::gil_scoped_acquire locked;
      progress(done, total);
    };
  }
  // The options are validated before the output file is created.
  const std::string problem = CheckWriteOptions(options);
  if (!problem.empty()) Fail(problem);
  // The disc as opened and checked once, read through that same handle.
  std::string error;
  const std::string out_path = PathOf(out);
  platform::NewFile target;
  bool ok = false;
  {
    py::gil_scoped_release unlocked;
    // The chain stops at the first failure, and error carries its cause, prefixed below with the
    // output path.
    ok = target.CreateAtPath(out_path, &error) &&
         WriteContainer(disc.Image(), target.file(), options, &error) && target.Commit(&error);
  }
  if (!ok) Fail(out_path + ": " + error);
}

class PyArchive {
 public:
  explicit PyArchive(const py::object& source) {
    std::vector<uint8_t> content;
    // A bytes source is used as it is. Any other source is treated as a path, and that file is
    // read whole into memory.
    if (py::isinstance<py::bytes>(source)) {
      content = Vector(source.cast<py::bytes>());
    } else {
      const std::string path = PathOf(source);
      std::string error;
      const platform::File file =
          platform::File::OpenForReading(path, platform::InputKind::kRegularFile, &error);
      uint64_t size = 0;
      if (!file.IsOpen() || !file.QuerySize(&size, &error)) Fail("cannot open archive " + path + ": " + error);
      // The size is capped before resize, so the static_cast to size_t and the allocation stay
      // bounded.
      if (size > kMaxArchiveSize) Fail(path + ": more than an archive can have (4 GiB - 1)");
      content.resize(static_cast<size_t>(size));
      if (file.ReadAt(0, content.data(), content.size(), &error) != content.size()) {
        Fail("cannot read archive " + path + ": " + error);
      }
    }
    std::string error;
    // compression_ records how the archive was wrapped, and bytes_ keeps the unwrapped archive,
    // from which archive_ is parsed and from which every later read and rebuild draws.
    if (!UnwrapArchive(std::move(content), &compression_, &bytes_, &error)) {
      Fail("damaged archive: " + error);
    }
    MemoryImage image(bytes_.data(), bytes_.size());
    if (!ReadArchive(image, &archive_, &error)) Fail("damaged archive: " + error);
  }

  std::vector<Entry> Entries() const { return EntriesOf(archive_.table); }
  std::string Format() const { return ArchiveFormatName(archive_.format); }
  std::string Compression() const { return ArchiveCompressionName(compression_); }

  py::bytes Read(std::string path) {
    if (path.empty() || path[0] != '/') path = "/" + path;
    // Pending changes win over the original: replaced or added data comes back as given, and a
    // removed path fails.
    const auto changed = changes_.find(path);
    if (changed != changes_.end()) {
      if (!changed->second) Fail(path + ": removed");
      return Bytes(*changed->second);
    }
    MemoryImage image(bytes_.data(), bytes_.size());
    return ReadEntry(archive_.table, image, path);
  }

  void Replace(std::string path, const py::bytes& data, bool must_exist) {
    if (path.empty() || path[0] != '/') path = "/" + path;
    // A path that already has a pending change, even a removal, counts as existing, so replace
    // after remove or add is accepted.
    if (must_exist && changes_.count(path) == 0) {
      // files_ is filled on the first replace that needs it. An archive with no files leaves it
      // empty, so it is gathered again each time and the path fails.
      if (files_.empty()) {  // the archive's file paths, gathered once
        for (const Entry& e : Entries()) {
          if (!e.isDirectory) files_.insert(e.path);
        }
      }
      if (files_.count(path) == 0) Fail(path + ": no such file");
    }
    // The data is copied; a later change to the same path replaces this one.
    changes_[path] = std::make_shared<std::vector<uint8_t>>(Vector(data));
  }

  void Remove(std::string path) {
    if (path.empty() || path[0] != '/') path = "/" + path;
    // No existence check is made. A null entry marks the removal, and a later add or replace of
    // the path overwrites it.
    changes_[path] = nullptr;
  }

  // The archive with the changes made, as arcpack build --from makes it:
  // its tree written out, changed, and rebuilt keeping its attributes.
  py::bytes ToBytes(const py::object& compress, bool best) {
    // Without compress, the archive keeps the compression it was opened with.
    ArchiveCompression compression = compression_;
    if (!compress.is_none()) {
      const std::string name = compress.cast<std::string>();
      if (name == "yaz0") {
        compression = ArchiveCompression::kYaz0;
      } else if (name == "yay0") {
        compression = ArchiveCompression::kYay0;
      } else if (name == "none") {
        compression = ArchiveCompression::kNone;
      } else {
        Fail("compress: yaz0, yay0 or none is needed");
      }
    }
    namespace fs = std::filesystem;
    // The name joins the object's address and a per-object save count, so repeated saves and
    // separate archives use distinct directories.
    const fs::path work = fs::temp_directory_path() /
                          ("gamedata-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
                           std::to_string(++saves_));
    // The destructor removes the tree on every way out of ToBytes, including the exception Fail
    // throws.
    struct Cleanup {
      fs::path path;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } cleanup{work};
    MemoryImage image(bytes_.data(), bytes_.size());
    // The original archive is extracted whole, without progress; the changes are then laid over
    // it.
    ExtractAll(archive_.table, image, work.string(), {}, "archive");
    for (const auto& [path, data] : changes_) {
      // Dropping the leading slash makes the path relative to the work directory.
      const fs::path target = work / path.substr(1);
      std::error_code ignored;
      if (!data) {
        // remove_all takes out a file or a whole subtree; a missing path is not an error.
        fs::remove_all(target, ignored);
        continue;
      }
      // Parent directories are created, so added files can sit in folders that did not exist.
      fs::create_directories(target.parent_path(), ignored);
      platform::NewFile file;
      std::string error;
      if (!file.CreateAtPath(target.string(), &error) ||
          !file.file().WriteAll(data->data(), data->size(), &error) || !file.Commit(&error)) {
        Fail(path + ": " + error);
      }
    }
    std::vector<uint8_t> rebuilt, wrapped;
    std::string error;
    bool ok = false;
    {
      py::gil_scoped_release unlocked;
      SourceNode tree;
      ArchiveRebuildReport report;
      // The edited tree is scanned, then rebuilt against the original archive and bytes_, then
      // wrapped with the chosen compression; the chain stops at the first failure.
      ok = ScanTree(work.string(), &tree, &error) &&
           RebuildArchive(archive_, bytes_, &tree, &rebuilt, &report, &error) &&
           WrapArchive(rebuilt, compression, best, &wrapped, &error);
    }
    if (!ok) Fail(error);
    return Bytes(wrapped);
  }

  void Save(const py::object& out, const py::object& compress, bool best) {
    // The archive is built before the output is opened, so a failed build leaves out untouched.
    const py::bytes bytes = ToBytes(compress, best);
    const std::string path = PathOf(out);
    const std::string_view view = bytes;
    platform::NewFile file;
    std::string error;
    if (!file.CreateAtPath(path, &error) || !file.file().WriteAll(view.data(), view.size(), &error) ||
        !file.Commit(&error)) {
      Fail("cannot write " + path + ": " + error);
    }
  }

 private:
  ArchiveCompression compression_ = ArchiveCompression::kNone;
  std::vector<uint8_t> bytes_;
  Archive archive_;
  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> changes_;  // null: removed
  std::set<std::string> files_;  // its files' paths, once a replace asks
  // Counts calls to ToBytes for the work directory names.
  int saves_ = 0;
};

}  // namespace

PYBIND11_MODULE(gamedata, m) {
  m.doc() = "GameCube and Wii game data: Yaz0/Yay0 streams, disc images in every container, "
            "RARC/U8/SARC archives";
  // Static, so the exception type outlives module initialisation. error_type keeps its pointer for
  // Fail.
  static py::exception<std::runtime_error> error(m, "Error");
  error_type = error.ptr();

  py::class_<Entry>(m, "Entry")
      .def_readonly("path", &Entry::path)
      .def_readonly("is_dir", &Entry::isDirectory)
      .def_readonly("offset", &Entry::offset)
      .def_readonly("size", &Entry::size)
      .def("__repr__", [](const Entry& e) {
        return "<Entry " + e.path + (e.isDirectory ? " (directory)>" : " " + std::to_string(e.size) + " bytes>");
      });

  // Builds the submodules yaz0 and yay0, identical except for the format bound into compress.
  for (const auto& [name, format] : {std::pair<const char*, StreamFormat>{"yaz0", StreamFormat::kYaz0},
                                     std::pair<const char*, StreamFormat>{"yay0", StreamFormat::kYay0}}) {
    py::module_ sub = m.def_submodule(name, "streams of one format");
    // A structured binding cannot be captured by a lambda before C++20, so the format is copied
    // into f first.
    const StreamFormat f = format;
    sub.def("compress",
            [f](const py::bytes& data, bool best, unsigned threads, const py::object& progress) {
              return Compress(data, f, best, threads, progress);
            },
            py::arg("data"), py::kw_only(), py::arg("best") = false, py::arg("threads") = 0,
            py::arg("progress") = py::none(),
            "The stream of data, padded as kelp pads it (the same bytes); progress(done, "
            "total), if given, is told of the input bytes done (greedy parse).");
    // decompress ignores the submodule: DecodeStreams reads whatever format each stream has.
    sub.def("decompress", &Decompress, py::arg("data"),
            "Every stream of data, one after another, whatever its format.");
  }
  m.def("detect", &Detect, py::arg("data"),
        "What data starts: 'Yaz0', 'Yay0', 'RARC', 'U8', 'SARC', 'CISO', 'GCZ', 'WIA', 'RVZ', "
        "'GameCube disc', or None.");

  py::class_<Disc>(m, "Disc")
      .def(py::init<const py::object&>(), py::arg("path"))
      .def_property_readonly("header", &Disc::Header)
      .def_property_readonly("container", &Disc::Container)
      .def("files", &Disc::Files)
      .def("read", &Disc::Read, py::arg("path"))
      .def("extract", &Disc::Extract, py::arg("dest"), py::arg("paths") = py::none(),
           py::arg("progress") = py::none())
      .def("system_files", &Disc::SystemFiles)
      .def("__enter__", [](Disc& self) -> Disc& { return self; })
      .def("__exit__", [](Disc&, const py::args&) {})
      .def_static("rebuild", &Disc::Rebuild, py::arg("tree"), py::arg("out"), py::kw_only(),
                  py::arg("from_"), py::arg("game_id") = py::none(), py::arg("title") = py::none());
  m.def("convert", &Convert, py::arg("src"), py::arg("out"), py::kw_only(),
        py::arg("format") = "rvz", py::arg("level") = -1, py::arg("chunk") = 0,
        py::arg("threads") = 0, py::arg("progress") = py::none(),
        "The disc src in another container; progress(done, total), if given, is told of the "
        "disc bytes done.");

  py::class_<PyArchive>(m, "Archive")
      .def(py::init<const py::object&>(), py::arg("source"))
      .def_property_readonly("format", &PyArchive::Format)
      .def_property_readonly("compression", &PyArchive::Compression)
      .def("__iter__", [](PyArchive& self) { return py::iter(py::cast(self.Entries())); })
      .def("entries", &PyArchive::Entries)
      .def("read", &PyArchive::Read, py::arg("path"))
      .def("replace",
           [](PyArchive& self, const std::string& path, const py::bytes& data) {
             // replace requires the path to exist already, while add at 1030 accepts any path.
             self.Replace(path, data, true);
           },
           py::arg("path"), py::arg("data"))
      .def("add",
           [](PyArchive& self, const std::string& path, const py::bytes& data) {
             self.Replace(path, data, false);
           },
           py::arg("path"), py::arg("data"))
      .def("remove", &PyArchive::Remove, py::arg("path"))
      .def("to_bytes", &PyArchive::ToBytes, py::kw_only(), py::arg("compress") = py::none(),
           py::arg("best") = false)
      .def("save", &PyArchive::Save, py::arg("out"), py::kw_only(),
           py::arg("compress") = py::none(), py::arg("best") = false)
      .def("__enter__", [](PyArchive& self) -> PyArchive& { return self; })
      .def("__exit__", [](PyArchive&, const py::args&) {});
}
