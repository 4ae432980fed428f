// SPDX-License-Identifier: MIT
#include "platform/digest.h"

#include <openssl/evp.h>

#include <new>

namespace platform {

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
};

Digest::Digest(DigestKind kind) : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(state_->context, kind == DigestKind::kMd5 ? EVP_md5() : EVP_sha1(), nullptr);
}

Digest::~Digest() {
  if (state_ && state_->context != nullptr) EVP_MD_CTX_free(state_->context);
}

void Digest::Update(const void* data, size_t size) {
  EVP_DigestUpdate(state_->context, data, size);
}

std::string Digest::Finish() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, bytes, &length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace platform
