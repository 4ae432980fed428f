// SPDX-License-Identifier: MIT
#include "platform/digest.h"

// libcrypto's digest functions themselves, not its EVP front end: the
// programs link statically, and EVP brings the provider loader with it
// (dlopen, name lookups) for nothing here. They are deprecated in OpenSSL 3
// in favour of EVP but kept and maintained.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace platform {

struct Digest::State {
  DigestKind kind;
  MD5_CTX md5;
  SHA_CTX sha1;
};

Digest::Digest(DigestKind kind) : state_(new State) {
  state_->kind = kind;
  if (kind == DigestKind::kMd5) {
    MD5_Init(&state_->md5);
  } else {
    SHA1_Init(&state_->sha1);
  }
}

Digest::~Digest() = default;

void Digest::Update(const void* data, size_t size) {
  if (state_->kind == DigestKind::kMd5) {
    MD5_Update(&state_->md5, data, size);
  } else {
    SHA1_Update(&state_->sha1, data, size);
  }
}

std::string Digest::Finish() {
  unsigned char bytes[SHA_DIGEST_LENGTH];
  if (state_->kind == DigestKind::kMd5) {
    MD5_Final(bytes, &state_->md5);
    return std::string(reinterpret_cast<const char*>(bytes), MD5_DIGEST_LENGTH);
  }
  SHA1_Final(bytes, &state_->sha1);
  return std::string(reinterpret_cast<const char*>(bytes), SHA_DIGEST_LENGTH);
}

}  // namespace platform
