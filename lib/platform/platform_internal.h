// SPDX-License-Identifier: MIT
// What the two host files of the platform layer share and nobody else
// uses: the record of temporary files that an interruption must remove,
// and the names those files get.
#ifndef PLATFORM_PLATFORM_INTERNAL_H_
#define PLATFORM_PLATFORM_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {
namespace internal {

/// The longest name (POSIX) or path (Windows) a pending temporary file may
/// have to be recorded.
constexpr size_t kMaxPendingName = 4095;

/// Records a temporary file being written: |dir_fd| and |name| in it on
/// POSIX, the full path in |name| (and |dir_fd| 0) on Windows. Call it with
/// the interruptions blocked. Returns the slot, or -1 when the name is too
/// long or no memory is left for another slot (then the file is not
/// cleaned up); there is no fixed number of slots.
int TakePendingSlot(int dir_fd, const std::string& name);

/// Forgets a slot (-1 is ignored). Call it with the interruptions blocked.
void ReleasePendingSlot(int slot);

/// Records that standard stream |stream| (0, 1 or 2) was closed at start.
void SetClosedAtStart(int stream);

/// Calls |remove| for each recorded file. Safe in a signal handler, as long
/// as |remove| is.
void ForEachPending(void (*remove)(int dir_fd, const char* name));

/// Sets |*error|, where given, to the host's last error, taken now, and
/// returns false: for a call that just failed.
bool Failed(std::string* error);

/// A name for a new file beside |name| that is unlikely to be taken: |name|
/// with a dot and six random letters, or ".tmp" in its place when the
/// result would be longer than 255 bytes.
std::string TemporaryName(std::string_view name);

}  // namespace internal
}  // namespace platform

#endif  // PLATFORM_PLATFORM_INTERNAL_H_
