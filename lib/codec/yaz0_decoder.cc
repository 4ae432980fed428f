// SPDX-License-Identifier: MIT
#include "codec/yaz0_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/byte_order.h"
#include "common/numbers.h"

namespace {

// Decoded bytes are handed on in pieces of this size.
constexpr size_t kPieceSize = 256 << 10;
// The longest run of bytes one group can produce.
constexpr size_t kMaxGroupOutput = 8 * MaxMatchLength;
// The output buffer: the window of history, a piece, and room for a whole
// group past the piece.
constexpr size_t kOutputCapacity =
    WindowSize + kPieceSize + kMaxGroupOutput + kCopySlack;
// The input is read in blocks of this size.
constexpr size_t kInputBlock = 1 << 16;

// The stream's bytes, read a block at a time.
class InputBuffer {
 public:
  explicit InputBuffer(const Yaz0Source& source) : source_(source) {}

  // Makes at least |want| bytes available if the stream has them; false
  // on a failed read.
  bool Ensure(size_t want) {
    if (end_ - pos_ >= want || at_end_) return true;
    std::memmove(bytes_, bytes_ + pos_, end_ - pos_);
    consumed_ += pos_;
    end_ -= pos_;
    pos_ = 0;
    while (end_ < want && !at_end_) {
      const size_t got = source_.read(source_.context, bytes_ + end_,
                                      sizeof(bytes_) - end_, &read_error_);
      if (!read_error_.empty()) return false;
      if (got == 0) at_end_ = true;
      end_ += got;
    }
    return true;
  }

  size_t available() const { return end_ - pos_; }
  const uint8_t* here() const { return bytes_ + pos_; }
  void Skip(size_t count) { pos_ += count; }
  uint64_t offset() const { return consumed_ + pos_; }
  // Why the last read failed.
  const std::string& read_error() const { return read_error_; }

 private:
  std::string read_error_;
  const Yaz0Source& source_;
  uint8_t bytes_[kInputBlock + kMaxGroupSize];
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
  bool at_end_ = false;
};

// The number of leading one bits of |word|, which has a zero bit somewhere.
inline int CountLeadingOnes(uint32_t word) { return __builtin_clz(~word); }

// Decodes whole groups from |*in| to |*op| while a group can start at or
// before |in_limit| (so all its bytes are there) and its output at or before
// |op_limit| (so it has room, slack included). |base| is the start of the
// output buffer: the bytes before |*op| down to it are the history (all the
// output so far, or a whole window of it). Returns false at a group with a
// reference reaching before |base|, with |*in| and |*op| at that group's
// start; true once a limit is reached. Without |kCheckDistances| no
// reference is checked: the caller knows that a whole window lies between
// |base| and |*op|, so no reference can reach before |base|, and the loop
// keeps no group start to go back to (fewer registers held across it).
template <bool kCheckDistances>
bool DecodeGroups(const uint8_t** in_io, const uint8_t* in_limit, uint8_t** op_io,
                  const uint8_t* op_limit, const uint8_t* base) {
  const uint8_t* in = *in_io;
  uint8_t* op = *op_io;
  bool whole = true;
  while (in <= in_limit && op <= op_limit) {
    const uint8_t* const group_in = in;
    uint8_t* const group_op = op;
    // The flags at the top of a word: its leading ones are the literals
    // that come next, and the zeros shifted in below the group's bits stop
    // that count at the group's end.
    uint32_t flags = uint32_t{*in++} << 24;
    if (flags == 0xFF000000u) {
      // Eight literals, as incompressible data gives them: in stretches,
      // so the groups that follow are taken two at a time while both are
      // eight literals and within the limits.
      std::memcpy(op, in, 8);
      op += 8;
      in += 8;
      while (in + 9 <= in_limit && op + 8 <= op_limit && in[0] == 0xFF && in[9] == 0xFF) {
        std::memcpy(op, in + 1, 8);
        std::memcpy(op + 8, in + 10, 8);
        op += 16;
        in += 18;
      }
      continue;
    }
    int left = 8;
    for (;;) {
      const int literals = CountLeadingOnes(flags);
      if (literals > 0) {
        // Up to eight literals in one copy: the group's bytes and the
        // output's slack cover all eight.
        std::memcpy(op, in, 8);
        op += literals;
        in += literals;
        left -= literals;
        if (left == 0) break;
        flags <<= literals;
      }
      const uint32_t word = uint32_t{in[0]} << 8 | in[1];
      const uint32_t distance = ReferenceDistance(word);
      const uint32_t length = ReferenceLengthOf(word, ReferenceIsLong(word) ? in[2] : 0);
      in += ReferenceIsLong(word) ? 3 : 2;
      if (kCheckDistances && distance > static_cast<size_t>(op - base)) {
        in = group_in;
        op = group_op;
        whole = false;
        break;
      }
      CopyBack(op, distance, length);
      op += length;
      if (--left == 0) break;
      flags <<= 1;
    }
    if (!whole) break;
  }
  *in_io = in;
  *op_io = op;
  return whole;
}

}  // namespace

bool ParseYaz0Header(const uint8_t* bytes, size_t count, Yaz0Header* header,
                     std::string* error) {
  if (count < kYaz0HeaderSize) {
    *error = "not a Yaz0 stream: only " + Number(count) +
             " bytes, shorter than the 16-byte header";
    return false;
  }
  if (std::memcmp(bytes, kYaz0Magic, sizeof kYaz0Magic) != 0) {
    *error = "not a Yaz0 stream: no \"Yaz0\" magic at offset 0";
    return false;
  }
  header->size = LoadBigEndian32(bytes + kYaz0SizeField);
  header->alignment = LoadBigEndian32(bytes + kYaz0SizeField + 4);
  return true;
}

bool DecodeYaz0(const Yaz0Source& source, const ByteSink& sink,
                Yaz0DecodeResult* result, std::string* error) {
  const std::unique_ptr<InputBuffer> input(new (std::nothrow) InputBuffer(source));
  const std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[kOutputCapacity]);
  if (!input || !output) {
    *error = "not enough memory to decode";
    return false;
  }
  if (!input->Ensure(kYaz0HeaderSize)) {
    *error = "cannot read the stream: " + input->read_error();
    return false;
  }
  Yaz0Header header;
  if (!ParseYaz0Header(input->here(), input->available(), &header, error)) {
    return false;
  }
  input->Skip(kYaz0HeaderSize);
  result->header = header;

  const uint64_t declared = header.size;
  uint64_t total = 0;      // bytes decoded
  size_t out = 0;          // where the next byte goes in |output|
  size_t sent_up_to = 0;   // |output| before this has been handed on
  uint8_t* const base = output.get();

  // Hands on what is decoded and keeps the last window of it as history.
  auto flush = [&](bool keep_history) {
    if (out > sent_up_to &&
        !sink.write(sink.context, base + sent_up_to, out - sent_up_to)) {
      return false;
    }
    if (keep_history && out > WindowSize) {
      std::memmove(base, base + out - WindowSize, WindowSize);
      out = WindowSize;
    }
    sent_up_to = out;
    return true;
  };
  auto ends_early = [&]() {
    *error = "the stream ends at offset " + Number(input->offset()) +
             " before its declared size of " + Number(declared) +
             " bytes is reached (" + Number(total) + " bytes decoded)";
    return false;
  };

  while (total < declared) {
    if (out + kMaxGroupOutput + kCopySlack > kOutputCapacity) {
      if (!flush(true)) {
        *error = "cannot write the decoded data";
        return false;
      }
    }
    if (!input->Ensure(kMaxGroupSize)) {
      *error = "cannot read the stream at offset " + Number(input->offset()) + ": " +
               input->read_error();
      return false;
    }
    if (input->available() == 0) return ends_early();
    // The common case: whole groups in the buffer that cannot reach the
    // declared size, decoded many at a time.
    if (input->available() >= kMaxGroupSize && declared - total >= kMaxGroupOutput) {
      const uint8_t* in = input->here();
      uint8_t* op = base + out;
      const uint64_t room = declared - total - kMaxGroupOutput;
      uint8_t* const op_limit =
          base + std::min<uint64_t>(kOutputCapacity - kMaxGroupOutput - kCopySlack, out + room);
      const uint8_t* const in_limit = in + (input->available() - kMaxGroupSize);
      // Past the first window of output no reference can reach before it.
      const bool whole = out >= WindowSize
                             ? DecodeGroups<false>(&in, in_limit, &op, op_limit, base)
                             : DecodeGroups<true>(&in, in_limit, &op, op_limit, base);
      total += static_cast<uint64_t>(op - (base + out));
      out = static_cast<size_t>(op - base);
      input->Skip(static_cast<size_t>(in - input->here()));
      // A reference before the start: the careful path below decodes its
      // group again and reports it.
      if (whole) continue;
    }
    const uint8_t* in = input->here();
    const uint8_t* const in_end = in + input->available();
    const uint8_t* const group_start = in;
    const uint8_t flags = *in++;
    for (int bit = 7; bit >= 0 && total < declared; --bit) {
      if (flags & (1u << bit)) {
        if (in == in_end) {
          input->Skip(static_cast<size_t>(in - group_start));
          return ends_early();
        }
        base[out++] = *in++;
        ++total;
        continue;
      }
      if (in_end - in < 2) {
        input->Skip(static_cast<size_t>(in - group_start));
        return ends_early();
      }
      const uint32_t word = uint32_t{in[0]} << 8 | in[1];
      const uint32_t distance = ReferenceDistance(word);
      if (ReferenceIsLong(word) && in_end - in < 3) {
        input->Skip(static_cast<size_t>(in - group_start));
        return ends_early();
      }
      uint32_t length = ReferenceLengthOf(word, ReferenceIsLong(word) ? in[2] : 0);
      in += ReferenceIsLong(word) ? 3 : 2;
      if (distance > total) {
        const uint64_t at = input->offset() + static_cast<uint64_t>(in - group_start);
        *error = "the back-reference ending at offset " + Number(at) +
                 " reaches " + Number(distance) + " bytes back from output byte " +
                 Number(total) + ", before the start of the output";
        return false;
      }
      // A last reference that runs past the declared size is cut there.
      length = static_cast<uint32_t>(std::min<uint64_t>(length, declared - total));
      CopyBack(base + out, distance, length);
      out += length;
      total += length;
    }
    input->Skip(static_cast<size_t>(in - group_start));
  }
  if (!flush(false)) {
    *error = "cannot write the decoded data";
    return false;
  }
  result->streamLength = input->offset();
  result->rest.assign(input->here(), input->here() + input->available());
  return true;
}

size_t DecodeYaz0Prefix(const uint8_t* stream, size_t size, uint8_t* out, size_t want) {
  Yaz0Header header;
  std::string ignored;
  if (!ParseYaz0Header(stream, size, &header, &ignored)) return 0;
  if (want > header.size) want = header.size;
  size_t at = kYaz0HeaderSize;
  size_t done = 0;
  while (done < want && at < size) {
    const uint8_t flags = stream[at++];
    for (int bit = 7; bit >= 0 && done < want; --bit) {
      if (flags & (1u << bit)) {
        if (at >= size) return done;
        out[done++] = stream[at++];
        continue;
      }
      if (at + 2 > size) return done;
      const uint32_t word = uint32_t{stream[at]} << 8 | stream[at + 1];
      if (ReferenceIsLong(word) && at + 3 > size) return done;
      const size_t distance = ReferenceDistance(word);
      const uint32_t length = ReferenceLengthOf(word, ReferenceIsLong(word) ? stream[at + 2] : 0);
      at += ReferenceIsLong(word) ? 3 : 2;
      if (distance > done) return done;  // before the start: malformed
      for (uint32_t k = 0; k < length && done < want; ++k, ++done) {
        out[done] = out[done - distance];
      }
    }
  }
  return done;
}

bool DecodeYaz0(const uint8_t* data, size_t size, const ByteSink& sink,
                Yaz0DecodeResult* result, std::string* error) {
  struct Memory {
    const uint8_t* data;
    size_t size;
    size_t at;
    static size_t Read(void* context, uint8_t* buffer, size_t capacity, std::string*) {
      Memory* self = static_cast<Memory*>(context);
      const size_t count = std::min(capacity, self->size - self->at);
      if (count > 0) std::memcpy(buffer, self->data + self->at, count);
      self->at += count;
      return count;
    }
  } memory{data, size, 0};
  return DecodeYaz0(Yaz0Source{Memory::Read, &memory}, sink, result, error);
}
