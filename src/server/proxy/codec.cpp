// gzip and raw deflate over zlib.
#include "server/proxy/codec.h"

#include <zlib.h>

#include <array>

namespace dravik::server::proxy {

namespace {

// zlib window bits: 15 with 16 added for a gzip wrapper, negated for raw deflate.
constexpr int gzipBits = 15 + 16;
constexpr int rawDeflateBits = -15;

// zlib leaves msg null for some failures, and the bare code then has to do.
std::string zlibError(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return std::string("zlib error ") + std::to_string(code);
}

// A zlib stream that decodes or encodes, ended when it goes out of scope.
class ZStream {
 public:
  enum class Direction { Inflate, Deflate };
  using Chunk = std::array<char, 64 * 1024>;

  ZStream(Direction direction, int bits) : direction_(direction) {
    const int rc = direction == Direction::Inflate
                       ? inflateInit2(&stream_, bits)
                       : deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
    // Decides whether the destructor has anything to end; callers check ok() before they use the
    // stream.
    ok_ = rc == Z_OK;
  }
  ~ZStream() {
    if (!ok_) return;
    if (direction_ == Direction::Inflate) {
      inflateEnd(&stream_);
    } else {
      deflateEnd(&stream_);
    }
  }
  // zlib's internal state points back at its z_stream, so the object must stay where it was
  // initialised.
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }
  // The whole input at once: zlib never writes through next_in.
  void input(std::string_view bytes) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
  }
  // The next step writes from the start of the chunk; what it wrote is produced(chunk) long.
  void output(Chunk& chunk) {
    stream_.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream_.avail_out = static_cast<uInt>(chunk.size());
  }
  // zlib counts avail_out down as it writes: with 65000 left of 65536, the step produced 536
  // bytes.
  std::size_t produced(const Chunk& chunk) const { return chunk.size() - stream_.avail_out; }

 private:
  // Zeroed before the init call, because null zalloc and zfree make zlib use its default
  // allocator.
  z_stream stream_{};
  Direction direction_;
  bool ok_ = false;
};

// Ten bytes is the fixed part of a gzip header; the two magic bytes are followed by method 8,
// deflate. Decode uses this for the first member and again for whatever follows a finished one.
bool gzipMagic(std::string_view bytes) {
  return bytes.size() >= 10 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b && bytes[2] == 8;
}

}  // namespace

BodyEncoding EncodingOf(std::string_view contentEncoding) {
  if (contentEncoding == "gzip") return BodyEncoding::Gzip;
  if (contentEncoding == "deflate") return BodyEncoding::Deflate;
  return BodyEncoding::Identity;
}

Decoded Decode(BodyEncoding encoding, std::string_view bytes, std::size_t limit) {
  Decoded out;
  if (encoding == BodyEncoding::Identity) {
    out.body = std::string(bytes.substr(0, limit));
    // A body of exactly the limit is still Complete. Here TooLarge comes without an error text,
    // unlike for a compressed body.
    if (bytes.size() > limit) out.outcome = Decoded::Outcome::TooLarge;
    return out;
  }
  // Checked before zlib sees the bytes, so that the caller gets the original body back, cut to the
  // limit. Raw deflate has no header to check and goes straight to the inflater.
  if (encoding == BodyEncoding::Gzip && !gzipMagic(bytes)) {
    out.outcome = Decoded::Outcome::NotOpened;
    out.body = std::string(bytes.substr(0, limit));
    out.error = bytes.size() < 10 ? "unexpected EOF" : "gzip: invalid header";
    return out;
  }
  ZStream inflater(ZStream::Direction::Inflate, encoding == BodyEncoding::Gzip ? gzipBits : rawDeflateBits);
  if (!inflater.ok()) {
    out.outcome = Decoded::Outcome::Broken;
    out.error = "unable to start the decoder";
    return out;
  }
  z_stream& z = inflater.stream();
  inflater.input(bytes);
  ZStream::Chunk chunk;
  // Each pass refills the same chunk while the stream remembers its place in the input. Memory for
  // the output is thus bound by the limit plus one chunk, however far a small input expands.
  while (true) {
    inflater.output(chunk);
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = inflater.produced(chunk);
    // Tested before appending, so the body never passes the limit and the subtraction below cannot
    // wrap. With a limit of 100000 and two full chunks of 65536, the second adds only 34464 bytes.
    if (out.body.size() + produced > limit) {
      out.body.append(chunk.data(), limit - out.body.size());
      out.outcome = Decoded::Outcome::TooLarge;
      out.error = "decoded body is over the size limit";
      return out;
    }
    // Stored before the result code is judged, so bytes decoded ahead of an error are kept.
    out.body.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members one after another.
      if (encoding == BodyEncoding::Gzip && z.avail_in > 0 &&
          gzipMagic(std::string_view(reinterpret_cast<const char*>(z.next_in), z.avail_in))) {
        // Resets the decoder but leaves next_in and avail_in alone, so the next member is read
        // from where this one ended. Trailing bytes that do not look like a gzip header are
        // ignored and the outcome stays Complete.
        inflateReset(&z);
        continue;
      }
      return out;
    }
    // Z_BUF_ERROR means no progress was possible. The output chunk is always empty at the call, so
    // with no input left the stream was cut short; an empty deflate body ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      out.outcome = Decoded::Outcome::Broken;
      out.error = "unexpected EOF";
      return out;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.outcome = Decoded::Outcome::Broken;
      out.error = zlibError(z, rc);
      return out;
    }
  }
}

Encoded Encode(BodyEncoding encoding, std::string_view bytes) {
  Encoded out;
  if (encoding == BodyEncoding::Identity) {
    out.body = std::string(bytes);
    return out;
  }
  ZStream deflater(ZStream::Direction::Deflate, encoding == BodyEncoding::Gzip ? gzipBits : rawDeflateBits);
  if (!deflater.ok()) {
    out.failure = encoding == BodyEncoding::Deflate ? "unable to create deflate writer" : "unable to compress Lumbra response";
    out.error = "unable to start the encoder";
    return out;
  }
  z_stream& z = deflater.stream();
  deflater.input(bytes);
  ZStream::Chunk chunk;
  while (true) {
    deflater.output(chunk);
    // Z_FINISH from the first call on, as the whole input is already there. Z_OK or Z_BUF_ERROR
    // then only means that the chunk is full, and the loop goes on with an emptied one until
    // Z_STREAM_END.
    int rc = deflate(&z, Z_FINISH);
    // Appended before the code is checked, which is how a failed encoding still returns its
    // partial output.
    out.body.append(chunk.data(), deflater.produced(chunk));
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.failure = "unable to compress Lumbra response";
      out.error = zlibError(z, rc);
      return out;
    }
  }
}

}  // namespace dravik::server::proxy
