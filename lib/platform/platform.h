// SPDX-License-Identifier: MIT
// The one place where the programs meet the host: files opened by
// byte-string names, directories, new files that replace a name only when
// complete, the console streams and process start-up. platform_posix.cc
// serves Linux (descriptors, everything relative to open directories, links
// never followed); platform_win32.cc serves Windows (the wide file
// functions, paths as UTF-8 inside, reparse points treated as links).
// Everything is reported by return value; nothing here prints.
#ifndef PLATFORM_PLATFORM_H_
#define PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// The characters that separate the parts of a path.
#ifdef _WIN32
constexpr char kPathSeparators[] = "/\\";
#else
constexpr char kPathSeparators[] = "/";
#endif

/// Prepares the process: makes sure the three standard streams exist (so a
/// file opened later can never take the place of a closed standard output;
/// one that was closed is remembered as closed), stops a vanished pipe
/// reader from killing the process, makes a file-size limit fail the write
/// instead of ending the process, makes every signal that would end the
/// process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM and the
/// like; on Windows Ctrl+C or the console closing) remove the temporary
/// files of NewFile before the process ends with the signal's usual
/// status, and puts standard output in binary mode when |binary_stdout| is
/// set (only Windows cares; standard input then becomes binary too).
/// With |end_on_broken_pipe| a write to a pipe whose reader has gone ends
/// the process quietly as SIGPIPE does (status 141 from a shell), after
/// the temporary files are removed, as gzip and tar end; without, such a
/// write fails and is reported. Windows has no such signal: the write
/// fails there.
void InitProcess(bool binary_stdout, bool end_on_broken_pipe = false);

/// Which standard stream.
enum class StandardStream { kInput = 0, kOutput = 1, kError = 2 };

/// True when |stream| was closed when the process started (InitProcess
/// put a placeholder in its place, which must not pass for the stream).
bool StandardStreamClosed(StandardStream stream);

/// Puts standard input in binary mode, for reading data from it (only
/// Windows cares, where a text-mode stream changes line ends).
void SetStandardInputBinary();

/// True when |stream| is a terminal (a console on Windows).
bool IsTerminal(StandardStream stream);

/// Writes |text| to standard output and flushes it. False, with the cause
/// in |*error| where given, when it failed or standard output was closed at
/// start.
bool WriteStdout(std::string_view text, std::string* error = nullptr);

/// Writes |text| to standard error. False when it failed.
bool WriteStderr(std::string_view text);

/// Data for standard output, held in one buffer and written in order:
/// for outputs made in many small pieces. False, with the cause in
/// LastErrorText, when a write failed. Where standard output was closed at
/// start nothing is written, and FlushStdout fails.
bool WriteStdoutData(const void* bytes, size_t count);
/// Writes what WriteStdoutData holds. False, with the cause in |error|
/// ("it was closed at start" or the host's), when some of the data written
/// since the last flush did not arrive.
bool FlushStdout(std::string* error);

/// Reads up to |count| bytes of standard input, waiting for one at least;
/// 0 at its end, which once met stays the end (a terminal gives it for one
/// Ctrl-D, and a second read would wait for another). A failed read gives
/// 0 with the cause in |error|.
size_t ReadStdin(void* buffer, size_t count, std::string* error);

/// Runs |body|, a program's work, and gives its status. Memory that cannot
/// be had anywhere in it ends the run as any failure does, "NAME: out of
/// memory" on standard error and status 1, not as an abort; the stack
/// unwinds first, so unfinished outputs are removed.
template <typename Body>
int RunReportingMemoryFailure(const char* name, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    WriteStderr(std::string(name) + ": out of memory\n");
    return 1;
  }
}

/// Describes the last failed host call (errno) in words.
std::string LastErrorText();

class Directory;
class FileContent;
class NewFile;

/// What tells one file apart from every other on the host at one time: the
/// device and the file number (on Windows the volume serial number and the
/// file index). All zero when the host did not tell; then it matches any.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t number = 0;
  bool Known() const { return device != 0 || number != 0; }
  /// False only when both are known and differ.
  bool Matches(const FileIdentity& other) const {
    return !Known() || !other.Known() ||
           (device == other.device && number == other.number);
  }
};

/// |path| with trailing separators and "." parts taken off ("out/",
/// "out/." and "out/./" all give "out"), so that its last part is the
/// directory itself and can be opened without following a link; a root
/// stays a root. Empty when |path| is empty.
std::string TrimPathEnd(const std::string& path);

/// What an input file may be. A FIFO or a terminal is never opened in a
/// way that could block, and is refused.
enum class InputKind {
  kRegularFile,               // a regular file (after following links)
  kRegularFileOrBlockDevice,  // also a block device, such as a disc image
  kRegularFileNotLink,        // a regular file whose own name is no link
};

/// An open file, closed when the object goes away. Move-only.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// Standard output as a file to write to, front to back (in binary mode
  /// on Windows); refused when standard output was closed at start.
  static File StandardOutput(std::string* error);

  /// Opens an existing file of an accepted |kind| for reading only.
  /// Directories, FIFOs, sockets and character devices are refused.
  static File OpenForReading(const std::string& path, InputKind kind,
                             std::string* error);

  bool IsOpen() const { return fd_ >= 0; }
  /// The file's length in bytes, or false (with the cause in |*error|,
  /// where given, as for every call below) when it cannot be told.
  bool QuerySize(uint64_t* size, std::string* error = nullptr) const;
  /// Which file this is; false when the host cannot tell.
  bool Identify(FileIdentity* identity) const;
  /// Gives this file the permission bits (not set-user or set-group ones)
  /// and the access and modification times of |source|, as compressors
  /// carry them from a file to what it becomes. Call it after the last
  /// write. False when the host refused.
  bool TakeModeAndTimes(const File& source);
  /// Reads up to |count| bytes at absolute position |offset|. Returns the
  /// bytes obtained: fewer than asked only at the end of the file or on a
  /// read error (then |*error|, when given, says why, taken where it
  /// failed).
  size_t ReadAt(uint64_t offset, void* buffer, size_t count,
                std::string* error = nullptr) const;
  /// Writes all |count| bytes at the current position.
  bool WriteAll(const void* buffer, size_t count, std::string* error = nullptr);
  /// Writes all |count| bytes at absolute position |offset|, leaving the
  /// current position where it was (for a table written after what it
  /// describes).
  bool WriteAt(uint64_t offset, const void* buffer, size_t count, std::string* error = nullptr);
  /// Copies up to |count| bytes from |source| at |offset| to the end of this
  /// file; returns the bytes copied (fewer at the end of |source| or on
  /// error). A failure sets |*error| to "cannot read: CAUSE" or "cannot
  /// write: CAUSE"; |*error| is left alone otherwise.
  uint64_t CopyFrom(const File& source, uint64_t offset, uint64_t count,
                    std::string* error);
  /// The same, but where |source| holds a hole (a run it stores no data
  /// for) this file gets a hole too: its position moves on without a
  /// write. The file's length must then be set with SetSize at the end.
  uint64_t CopyKeepingHoles(const File& source, uint64_t offset, uint64_t count,
                            std::string* error);
  /// Moves the write position |count| bytes on without writing (the bytes
  /// passed read as zeros once the file's length covers them).
  bool Skip(uint64_t count, std::string* error = nullptr);
  /// Makes the file |size| bytes long; bytes added read as zeros (and take
  /// no disk space where the host can leave a hole).
  bool SetSize(uint64_t size, std::string* error = nullptr);
  /// Closes the file; false when the host reported a failure (data lost).
  bool Close(std::string* error = nullptr);

 private:
  friend class FileContent;
  friend class NewFile;
  friend class Directory;
  explicit File(int fd) : fd_(fd) {}
  static void CloseDescriptor(int fd);
  // Copies through a fixed buffer, from |offset| + |done| on; returns the
  // new total done.
  uint64_t CopyThroughBuffer(const File& source, uint64_t offset,
                             uint64_t count, uint64_t done, std::string* error);
  int fd_ = -1;
};

/// Whether File::CopyFrom may let the kernel copy (Linux); when not, data
/// always goes through the fixed buffer. On by default; tests turn it off
/// to reach the buffered path.
void SetKernelCopy(bool allowed);

/// A file's whole content in memory, read-only, in a block of its own: a
/// file that changes while it is read is a failure, never a crash.
/// Move-only.
class FileContent {
 public:
  FileContent() = default;
  FileContent(FileContent&& other) noexcept;
  FileContent& operator=(FileContent&& other) noexcept;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  ~FileContent();

  /// Loads the first |size| bytes of |file|; false, with the reason in
  /// |error|, when they cannot all be had.
  bool Load(const File& file, uint64_t size, std::string* error);
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  void Release();
  // A block of |size| bytes whose pages are ready to use, or nullptr.
  static uint8_t* AllocateBlock(uint64_t size);
  static void FreeBlock(uint8_t* block, uint64_t size);
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

/// A block of |size| zeroed bytes, aligned to a page, for a table that is
/// filled at random: laid on 2 MiB pages where the host has them (one fault
/// then stands for 512); nullptr when memory cannot be had. Given back with
/// FreeTable and the same size.
uint8_t* AllocateTable(uint64_t size);
void FreeTable(uint8_t* block, uint64_t size);

/// What stands at a name, the name itself looked at: a link is a link
/// (on Windows every reparse point: symbolic links and junctions), never
/// what it points to.
enum class EntryKind { kMissing, kFile, kDirectory, kLink, kSpecial };

/// The words for an entry kind that stands in the way ("a symbolic link").
const char* DescribeEntryKind(EntryKind kind);

/// What stands at |path|, the last part looked at without following it.
EntryKind InspectPath(const std::string& path);

/// A directory that files and subdirectories are created in. On Linux it is
/// an open descriptor, so the directory stays the same object whatever
/// happens to the names above it; on Windows it is the full path, and every
/// level is checked not to be a reparse point before it is used.
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  /// Creates |path| (one level) unless it exists, then opens it. Fails when
  /// |path| names a link (even to a directory) or anything but a directory;
  /// trailing separators and "." parts do not make a link count as its
  /// target ("link/" and "link/." are refused as "link" is).
  static Directory CreateOrOpen(const std::string& path, std::string* error);
  /// Opens the existing directory |path|, which the user named: links on
  /// the way are followed.
  static Directory OpenExisting(const std::string& path, std::string* error);
  /// Creates the subdirectory |name| unless it exists, then opens it.
  /// Refuses a link, a file or a special file of that name.
  Directory MakeChild(std::string_view name, std::string* error) const;
  /// What stands at |name| in this directory.
  EntryKind Inspect(std::string_view name) const;
  /// Opens the subdirectory |name|, refusing a link.
  Directory OpenChild(std::string_view name, std::string* error) const;
  /// Opens the regular file |name| for reading, refusing a link (on
  /// Windows any reparse point).
  File OpenFile(std::string_view name, std::string* error) const;
  /// Which directory this is; false when the host cannot tell.
  bool Identify(FileIdentity* identity) const;
  /// Removes the name |name| in this directory when it is a regular file
  /// (not a link: on Windows no reparse point) and the file |expected|
  /// (what was opened under that name): the name goes, never what a link
  /// leads to, and a file put in its place since is left alone. False,
  /// with the reason in |error|, otherwise.
  bool RemoveFile(std::string_view name, const FileIdentity& expected,
                  std::string* error) const;

  /// One name in a directory and what stands there.
  struct Item {
    std::string name;
    EntryKind kind;
    uint64_t size;  // a file's length
    FileIdentity identity;  // where the host tells it cheaply (Linux)
  };
  /// Every name in this directory but "." and "..", in no set order.
  bool List(std::vector<Item>* items, std::string* error) const;

  bool IsOpen() const;

 private:
  friend class NewFile;
#ifdef _WIN32
  std::string path_;
#else
  int fd_ = -1;
#endif
};

/// A file that takes the place of |name| in a directory only once it is
/// complete. Its bytes go to a new file under a temporary name beside it,
/// which Commit moves over the name in one step. So an existing file there
/// is never opened or written through (a hard or symbolic link elsewhere
/// keeps its content), a failed or abandoned file leaves the old one as it
/// was, and a run interrupted by SIGINT, SIGTERM or SIGHUP (on Windows,
/// Ctrl+C or the console closing) removes the temporary file before it
/// ends. A replaced file's permission bits carry over to the new one.
/// The directory must outlive the object. Move-only.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { Abandon(); }

  /// Starts the file |name| in |dir|. Fails when a directory, a link or a
  /// special file stands at |name|, or the new file cannot be created.
  bool Create(const Directory& dir, std::string_view name, std::string* error);
  /// The same for the file at |path| (its directory must exist; links on the
  /// way there, which the user named, are followed). A path that ends in a
  /// separator or a "." part names a directory and is refused.
  bool CreateAtPath(const std::string& path, std::string* error);
  /// The new file, open for writing.
  File& file() { return file_; }
  /// Closes the new file and moves it over the name; false, with the old
  /// file left as it was and the new one removed, when that fails.
  bool Commit(std::string* error);
  /// Removes the new file; the name stays as it was.
  void Abandon();

 private:
  // The host's steps: moves the closed temporary file over the name, and
  // removes the temporary file.
  bool MoveOverName(std::string* error);
  void RemoveTemporary();

  Directory own_dir_;  // the directory CreateAtPath opened
  const Directory* dir_ = nullptr;
  std::string name_;
  std::string temp_name_;
  File file_;
  int pending_slot_ = -1;  // where an interruption finds the temporary name
};

/// The program's arguments (without its name). On Windows they come from
/// the wide command line as UTF-8, so any path can be named, and, when
/// |expand_wildcards| is set, each argument with "*" or "?" outside quotes
/// is replaced by the names it matches in its directory (in name order; an
/// argument that matches nothing stays as it is), as Windows programs do
/// for themselves: neither cmd.exe nor PowerShell expands them. Elsewhere
/// the shell has done that already.
std::vector<std::string> CommandLineArguments(int argc, char** argv,
                                              bool expand_wildcards = false);

/// One word of a Windows command line: its text, and whether a "*" or "?"
/// stands in it outside quotes.
struct CommandWord {
  std::string text;
  bool wild = false;
};

/// The words of a Windows command line (UTF-8) after the program's name,
/// split as the C runtime splits them: blanks separate words outside
/// quotes; a quote starts or ends quoting; 2n backslashes before a quote
/// give n and the quote counts, 2n + 1 give n and a literal quote; other
/// backslashes are themselves.
std::vector<CommandWord> SplitCommandLine(const std::string& line);

/// Whether |name| matches |pattern|, where "*" stands for any run of
/// characters and "?" for any one (a UTF-8 character), ASCII letters
/// compared without regard to case, as Windows compares names.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

/// A name read from a disc as this layer takes names: unchanged on POSIX;
/// on Windows, the disc's bytes in the ANSI code page (as the narrow file
/// functions read them) turned into UTF-8, so every tree comes out as the
/// narrow functions made it.
std::string FromDiscName(std::string_view name);

/// The reverse, for names going onto a disc; false when the name has no
/// form in the ANSI code page (Windows).
bool ToDiscName(std::string_view name, std::string* disc_name);

/// How the bytes of names and titles stored on a disc or in an archive are
/// read: as they are (raw: on Windows through the ANSI code page, as the
/// narrow functions take them), or as Shift-JIS (code page 932, Japanese
/// discs) or Latin-1 (ISO 8859-1), turned into UTF-8 on both systems.
enum class NameEncoding { kRaw, kShiftJis, kLatin1 };

/// The host's form (UTF-8 here) of the stored name |name|; false when its
/// bytes are not a name in |encoding| (then nothing is made of it).
bool DiscNameToHost(std::string_view name, NameEncoding encoding, std::string* host);

/// The reverse, for names going into a disc or an archive; false when the
/// name has no form in |encoding|.
bool HostNameToDisc(std::string_view name, NameEncoding encoding, std::string* disc);

/// A key that is the same for two paths that name the same place for a
/// file, whether or not a file is there yet: on Linux the identity of the
/// directory it lies in and its name; on Windows the full path, letters
/// folded to one case. The path itself where its directory is not found.
std::string PathKey(const std::string& path);

/// Where the link at |path| leads, when that is |root| or inside it: the
/// parts of the target's path below |root| (every link on the way
/// followed) and what stands there. False, with the reason in |error|,
/// when it leads nowhere or outside |root|.
bool ResolveInside(const std::string& root, const std::string& path,
                   std::vector<std::string>* parts, EntryKind* kind, std::string* error);

/// Removes the file at |path| as Directory::RemoveFile does in the
/// directory |path| lies in (links on the way there, which the user named,
/// followed): only a regular file that is |expected|, never what a link
/// at the name leads to. False, with the reason in |error|, when it cannot.
bool RemoveFile(const std::string& path, const FileIdentity& expected, std::string* error);

/// Splits |path| into the directory it lies in ("." when none is named)
/// and its last part.
void SplitPath(const std::string& path, std::string* dir, std::string* name);

/// True when |a| and |b| name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

/// True when the current user may write the existing file at |path| and
/// it is not write-protected.
bool IsWritable(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_PLATFORM_H_
