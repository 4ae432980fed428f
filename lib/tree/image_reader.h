// SPDX-License-Identifier: MIT
// Random access to the bytes of a container (a disc image, an archive), so
// that the readers and the extraction work the same on a file and on bytes
// in memory.
#ifndef TREE_IMAGE_READER_H_
#define TREE_IMAGE_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

class ImageReader {
 public:
  virtual ~ImageReader() = default;
  /// The image's length in bytes.
  virtual uint64_t Size() const = 0;
  /// Reads up to |count| bytes at |offset|; returns the bytes obtained:
  /// fewer only at the end or when reading failed (then |*error|, where
  /// given, says why, taken where it failed).
  virtual size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count,
                        std::string* error = nullptr) = 0;
  /// Appends |count| bytes from |offset| to |out|; returns the bytes that
  /// reached it, and sets |*error| ("cannot read: CAUSE" or "cannot write:
  /// CAUSE") when reading or writing failed.
  virtual uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                          std::string* error) = 0;
  /// The same, but runs the image stores no data for (holes of a sparse
  /// file) are passed over in |out| instead of written, where the host
  /// tells them; |out|'s length must then be set at the end.
  virtual uint64_t CopyKeepingHoles(platform::File& out, uint64_t offset, uint64_t count,
                                    std::string* error) {
    return CopyTo(out, offset, count, error);
  }
};

/// An image file on disk.
class FileImage : public ImageReader {
 public:
  /// Opens |path|; false, with the reason in |error|, when it cannot.
  bool Open(const std::string& path, std::string* error);
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count,
                std::string* error = nullptr) override;
  uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                  std::string* error) override;
  uint64_t CopyKeepingHoles(platform::File& out, uint64_t offset, uint64_t count,
                            std::string* error) override;

 private:
  platform::File file_;
  uint64_t size_ = 0;
};

/// A file its caller holds open, read as an image of |size| bytes (a
/// temporary file being made, say).
class OpenFileImage : public ImageReader {
 public:
  OpenFileImage(const platform::File& file, uint64_t size) : file_(file), size_(size) {}
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count,
                std::string* error = nullptr) override {
    if (offset >= size_) return 0;
    if (count > size_ - offset) count = static_cast<size_t>(size_ - offset);
    return file_.ReadAt(offset, buffer, count, error);
  }
  uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                  std::string* error) override {
    if (offset >= size_) return 0;
    if (count > size_ - offset) count = size_ - offset;
    return out.CopyFrom(file_, offset, count, error);
  }

 private:
  const platform::File& file_;
  uint64_t size_;
};

/// An image held in memory (the caller keeps the bytes alive).
class MemoryImage : public ImageReader {
 public:
  MemoryImage(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count,
                std::string* error = nullptr) override;
  uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                  std::string* error) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

/// |inner| passed through, every copy out of it told to |copied| (the
/// bytes that copy gave): for progress shown while an image is extracted.
class TallyImage : public ImageReader {
 public:
  TallyImage(ImageReader& inner, std::function<void(uint64_t)> copied)
      : inner_(inner), copied_(std::move(copied)) {}
  uint64_t Size() const override { return inner_.Size(); }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count,
                std::string* error = nullptr) override {
    return inner_.ReadAt(offset, buffer, count, error);
  }
  uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                  std::string* error) override {
    const uint64_t done = inner_.CopyTo(out, offset, count, error);
    copied_(done);
    return done;
  }
  uint64_t CopyKeepingHoles(platform::File& out, uint64_t offset, uint64_t count,
                            std::string* error) override {
    const uint64_t done = inner_.CopyKeepingHoles(out, offset, count, error);
    copied_(done);
    return done;
  }

 private:
  ImageReader& inner_;
  std::function<void(uint64_t)> copied_;
};

/// An image held in memory that owns its bytes.
class BytesImage : public ImageReader {
 public:
  explicit BytesImage(std::vector<uint8_t> bytes)
      : bytes_(std::move(bytes)), image_(bytes_.data(), bytes_.size()) {}
  uint64_t Size() const override { return image_.Size(); }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count,
                std::string* error = nullptr) override {
    return image_.ReadAt(offset, buffer, count, error);
  }
  uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                  std::string* error) override {
    return image_.CopyTo(out, offset, count, error);
  }

 private:
  std::vector<uint8_t> bytes_;
  MemoryImage image_;
};

#endif  // TREE_IMAGE_READER_H_
