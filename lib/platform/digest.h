// SPDX-License-Identifier: MIT
// MD5 and SHA-1 from the host's maintained implementation (libcrypto on
// Linux, the system's hashing API on Windows): for checking what containers
// carry and for the figures users compare with dump databases.
#ifndef PLATFORM_DIGEST_H_
#define PLATFORM_DIGEST_H_

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

enum class DigestKind { kMd5, kSha1 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(const void* data, size_t size);
  /// The digest's bytes (16 for MD5, 20 for SHA-1); the object is spent.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The digest of |size| bytes at |data|, in one call.
std::string DigestOf(DigestKind kind, const void* data, size_t size);

/// |bytes| as lowercase hex digits.
std::string HexOf(const std::string& bytes);

}  // namespace platform

#endif  // PLATFORM_DIGEST_H_
