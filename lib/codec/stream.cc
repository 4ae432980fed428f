// SPDX-License-Identifier: MIT
#include "codec/stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "codec/yay0.h"
#include "common/numbers.h"

namespace {

constexpr uint8_t kArchiveMagics[][4] = {
    {'R', 'A', 'R', 'C'}, {0x55, 0xAA, 0x38, 0x2D}, {'S', 'A', 'R', 'C'}};

// Keeps the pieces in memory (a Yaz0 stream to rewrite as Yay0); false
// when memory runs out.
bool Collect(void* context, const uint8_t* bytes, size_t count) {
  auto* target = static_cast<std::vector<uint8_t>*>(context);
  try {
    target->insert(target->end(), bytes, bytes + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Passes pieces on to a sink and remembers whether it refused one, so a
// refused piece is told apart from a failed encoding.
struct Tracked {
  const ByteSink* sink;
  bool refused = false;
  static bool Write(void* context, const uint8_t* bytes, size_t count) {
    auto* self = static_cast<Tracked*>(context);
    if (self->sink->write(self->sink->context, bytes, count)) return true;
    self->refused = true;
    return false;
  }
};

// A source that gives |pending| first and then what |inner| gives, and can
// look ahead: the stream after a stream starts in the bytes the decoder
// read past the first one's end.
struct ChainedSource {
  Yaz0Source inner;
  std::vector<uint8_t> pending;
  size_t pos = 0;
  uint64_t innerBytes = 0;  // taken from |inner| so far
  std::string readError;    // why a look ahead failed

  static size_t Read(void* context, uint8_t* buffer, size_t capacity, std::string* error) {
    auto* self = static_cast<ChainedSource*>(context);
    if (self->pos < self->pending.size()) {
      const size_t count = std::min(capacity, self->pending.size() - self->pos);
      std::memcpy(buffer, self->pending.data() + self->pos, count);
      self->pos += count;
      return count;
    }
    const size_t got = self->inner.read(self->inner.context, buffer, capacity, error);
    self->innerBytes += got;
    return got;
  }

  // What a decoding read past its stream goes before what is still pending.
  void PutBack(const std::vector<uint8_t>& rest) {
    std::vector<uint8_t> next(rest);
    next.insert(next.end(), pending.begin() + static_cast<std::ptrdiff_t>(pos), pending.end());
    pending.swap(next);
    pos = 0;
  }

  // Makes |count| bytes ready to look at, if the source has them; returns
  // how many are ready.
  size_t Peek(size_t count) {
    if (pos > 0) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    while (pending.size() < count) {
      const size_t have = pending.size();
      const size_t piece = std::min<size_t>(count - have, size_t{1} << 20);
      pending.resize(have + std::max<size_t>(piece, 4096));
      const size_t got = inner.read(inner.context, pending.data() + have, pending.size() - have,
                                    &readError);
      pending.resize(have + got);
      if (got == 0) break;
      innerBytes += got;
    }
    return std::min(count, pending.size());
  }
};

// Decodes the Yay0 stream at the front of |source|. Its tables lie at
// offsets from its start, so as much of it as its header says it can span
// is taken in (never more than the source holds), and what follows its
// furthest byte stays in |source| for the next stream.
bool DecodeYay0Front(ChainedSource& source, const ByteSink& sink, uint64_t* declared,
                     std::string* error) {
  Yay0Header header;
  const size_t got = source.Peek(kYay0HeaderSize);
  if (!ParseYay0Header(source.pending.data(), got, &header, error)) return false;
  const uint64_t bound = std::min(Yay0StreamBound(header), kMaxYay0StreamSize);
  const size_t have = source.Peek(static_cast<size_t>(bound));
  if (!source.readError.empty()) {
    *error = "cannot read: " + source.readError;
    return false;
  }
  Yay0DecodeResult decoded;
  if (!DecodeYay0(source.pending.data(), have, sink, &decoded, error)) return false;
  *declared += decoded.header.size;
  // Never less than the header: each stream moves the input on.
  const uint64_t length = std::max<uint64_t>(decoded.streamLength, kYay0HeaderSize);
  source.pending.erase(source.pending.begin(),
                       source.pending.begin() + static_cast<std::ptrdiff_t>(length));
  return true;
}

}  // namespace

const char* StreamFormatName(StreamFormat format) {
  return format == StreamFormat::kYay0 ? "Yay0" : "Yaz0";
}

bool DetectStream(const uint8_t* bytes, size_t count, StreamFormat* format) {
  if (count < 4) return false;
  if (std::memcmp(bytes, kYaz0Magic, 4) == 0) {
    *format = StreamFormat::kYaz0;
    return true;
  }
  if (std::memcmp(bytes, kYay0Magic, 4) == 0) {
    *format = StreamFormat::kYay0;
    return true;
  }
  return false;
}

bool ContentIsArchive(const uint8_t* first, size_t count) {
  if (count < 4) return false;
  for (const auto& magic : kArchiveMagics) {
    if (std::memcmp(first, magic, 4) == 0) return true;
  }
  return false;
}

uint64_t StreamPaddingFor(const uint8_t* content, size_t count) {
  return ContentIsArchive(content, count) ? kArchiveStreamPadding : kStreamPadding;
}

bool EncodeStream(const uint8_t* input, uint32_t size, const ByteSink& sink,
                  const StreamEncodeOptions& options, StreamEncodeResult* result,
                  std::string* error) {
  *result = StreamEncodeResult();
  Tracked tracked{&sink};
  const ByteSink out{Tracked::Write, &tracked};
  const bool yay0 = options.format == StreamFormat::kYay0;
  if (yay0 && options.parse == Yaz0Parse::kSmallest) {
    // The smallest Yay0 stream has a parse of its own (its mask bits come
    // in words of 32), written directly.
    if (!EncodeYay0Smallest(input, size, out, &result->length, error, options.threads) &&
        !tracked.refused) {
      return false;
    }
  } else {
    // Yay0 is the same parse written otherwise: the Yaz0 stream is made in
    // memory first and rewritten.
    std::vector<uint8_t> yaz0;
    Yaz0EncodeOptions encode;
    encode.parse = options.parse;
    encode.threads = options.threads;
    encode.memory = options.memory;
    Yaz0EncodeResult encoded;
    if (!EncodeYaz0(input, size, yay0 ? ByteSink{Collect, &yaz0} : out, options.progress, encode,
                    &encoded, error)) {
      return false;
    }
    if (yay0 && encoded.outputFailed) {
      *error = "out of memory for the stream to rewrite";
      return false;
    }
    result->length = encoded.length;
    if (yay0 && !Yaz0ToYay0(yaz0.data(), yaz0.size(), out, &result->length, error) &&
        !tracked.refused) {
      return false;
    }
  }
  static const uint8_t kZeros[kArchiveStreamPadding] = {};
  result->padding = AlignUp(result->length, std::max<uint64_t>(options.padding, 1)) -
                    result->length;
  for (uint64_t left = result->padding; left > 0 && !tracked.refused;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, sizeof kZeros));
    out.write(out.context, kZeros, piece);
    left -= piece;
  }
  result->outputFailed = tracked.refused;
  return true;
}

size_t StreamPrefix(const uint8_t* stream, size_t size, uint8_t* out, size_t want) {
  StreamFormat format;
  if (!DetectStream(stream, size, &format)) return 0;
  return format == StreamFormat::kYaz0 ? DecodeYaz0Prefix(stream, size, out, want)
                                       : DecodeYay0Prefix(stream, size, out, want);
}

bool DecodeStream(const uint8_t* data, size_t size, const ByteSink& sink,
                  StreamDecodeResult* result, std::string* error) {
  if (!DetectStream(data, size, &result->format)) {
    *error = "not a Yaz0 or Yay0 stream (no magic word at its start)";
    return false;
  }
  if (result->format == StreamFormat::kYaz0) {
    Yaz0DecodeResult decoded;
    const bool ok = DecodeYaz0(data, size, sink, &decoded, error);
    result->declared = decoded.header.size;
    result->streamLength = decoded.streamLength;
    return ok;
  }
  Yay0DecodeResult decoded;
  const bool ok = DecodeYay0(data, size, sink, &decoded, error);
  result->declared = decoded.header.size;
  result->streamLength = decoded.streamLength;
  return ok;
}

bool DecodeStreams(const Yaz0Source& source, const ByteSink& sink, StreamsDecodeResult* result,
                   std::string* error, bool drain) {
  *result = StreamsDecodeResult();
  ChainedSource chained;
  chained.inner = source;
  auto finish = [&](bool ok) {
    while (ok && drain && chained.Peek(size_t{1} << 20) > 0) {
      chained.pending.clear();
      chained.pos = 0;
    }
    result->sourceBytes = chained.innerBytes;
    return ok;
  };
  for (;;) {
    std::string cause;
    StreamFormat format = StreamFormat::kYaz0;
    const size_t head = chained.Peek(4);  // before pending.data(): it may move
    DetectStream(chained.pending.data(), head, &format);
    (format == StreamFormat::kYay0 ? result->sawYay0 : result->sawYaz0) = true;
    ++result->streams;
    bool decoded = false;
    if (format == StreamFormat::kYay0) {
      decoded = DecodeYay0Front(chained, sink, &result->declared, &cause);
    } else {
      Yaz0DecodeResult one;
      decoded = DecodeYaz0(Yaz0Source{ChainedSource::Read, &chained}, sink, &one, &cause);
      if (decoded) {
        result->declared += one.header.size;
        chained.PutBack(one.rest);
      }
    }
    if (!decoded) {
      *error = (result->streams > 1 ? "stream " + std::to_string(result->streams) + ": "
                                    : std::string()) +
               cause;
      return finish(false);
    }
    // Zero bytes may pad a stream.
    size_t ready = 0;
    while ((ready = chained.Peek(1)) == 1) {
      const auto data = std::find_if(chained.pending.begin(), chained.pending.end(),
                                     [](uint8_t byte) { return byte != 0; });
      if (data == chained.pending.begin()) break;
      chained.pending.erase(chained.pending.begin(), data);
    }
    if (!chained.readError.empty()) {
      *error = "cannot read: " + chained.readError;
      return finish(false);
    }
    if (ready == 0) return finish(true);
    const size_t next = chained.Peek(4);
    if (!DetectStream(chained.pending.data(), next, &format)) {
      result->trailing = true;
      return finish(true);
    }
  }
}
