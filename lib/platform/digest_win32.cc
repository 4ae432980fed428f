// SPDX-License-Identifier: MIT
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <new>
#include <vector>

namespace platform {

struct Digest::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG length = 0;
};

Digest::Digest(DigestKind kind) : state_(new State) {
  // A failure to open the provider or create the hash object throws std::bad_alloc, which
  // RunReportingMemoryFailure reports as running out of memory.
  if (BCryptOpenAlgorithmProvider(&state_->algorithm,
                                  kind == DigestKind::kMd5 ? BCRYPT_MD5_ALGORITHM
                                                           : BCRYPT_SHA1_ALGORITHM,
                                  nullptr, 0) != 0 ||
      BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    throw std::bad_alloc();
  }
  // 16 bytes for MD5 and 20 for SHA-1, the lengths Finish asks BCryptFinishHash for.
  state_->length = kind == DigestKind::kMd5 ? 16 : 20;
}

Digest::~Digest() {
  if (!state_) return;
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Digest::Update(const void* data, size_t size) {
  const UCHAR* bytes = static_cast<const UCHAR*>(data);
  while (size > 0) {
    // BCryptHashData takes a ULONG length, so data goes in pieces of at most 2^30 bytes; 3 GiB
    // goes as three such pieces.
    const ULONG piece = static_cast<ULONG>(size < (1u << 30) ? size : (1u << 30));
    BCryptHashData(state_->hash, const_cast<UCHAR*>(bytes), piece, 0);
    bytes += piece;
    size -= piece;
  }
}

std::string Digest::Finish() {
  std::vector<UCHAR> bytes(state_->length);
  BCryptFinishHash(state_->hash, bytes.data(), state_->length, 0);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace platform
