// gzip and raw deflate over zlib.
#include "server/proxy_codec.h"

#include <zlib.h>

#include <array>

namespace dravik::server::proxy {

namespace {

// zlib window bits: 15 with 16 added for a gzip wrapper, negated for raw deflate.
constexpr int gzipBits = 15 + 16;
constexpr int rawDeflateBits = -15;

// zlib leaves the message null for some failures, so the bare code stands in, as in "zlib error
// -5".
std::string zlibError(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return std::string("zlib error ") + std::to_string(code);
}

// Owns one decoding stream, so that inflateEnd runs on each way out of Decode, and only when the
// start succeeded. Check ok() before using stream().
class Inflater {
 public:
  explicit Inflater(int bits) { ok_ = inflateInit2(&stream_, bits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  // A copy would share zlib's internal state and end it twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  // The zeroed fields select zlib's own allocator and must be in place before inflateInit2 reads
  // them.
  z_stream stream_{};
  bool ok_ = false;
};

// The compressing twin of Inflater, with the same ownership rules.
class Deflater {
 public:
  explicit Deflater(int bits) {
    ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// The fixed part of a gzip header is 10 bytes, and its third byte names the method, 8 being
// deflate. Decode asks this of the body's start and again of what follows a finished member.
bool gzipMagic(std::string_view bytes) {
  return bytes.size() >= 10 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b && bytes[2] == 8;
}

}  // namespace

// The match is exact, so "GZIP" or "gzip, br" counts as Identity and Decode passes such bytes
// through undecoded.
BodyEncoding EncodingOf(std::string_view contentEncoding) {
  if (contentEncoding == "gzip") return BodyEncoding::Gzip;
  if (contentEncoding == "deflate") return BodyEncoding::Deflate;
  return BodyEncoding::Identity;
}

// The outcome is set only on failure, and the body then still holds what could be had: the raw
// bytes up to the limit for NotOpened, the part decoded so far for Broken, exactly limit bytes for
// TooLarge.
Decoded Decode(BodyEncoding encoding, std::string_view bytes, std::size_t limit) {
  Decoded out;
  if (encoding == BodyEncoding::Identity) {
    out.body = std::string(bytes.substr(0, limit));
    if (bytes.size() > limit) out.outcome = Decoded::Outcome::TooLarge;
    return out;
  }
  if (encoding == BodyEncoding::Gzip && !gzipMagic(bytes)) {
    out.outcome = Decoded::Outcome::NotOpened;
    out.body = std::string(bytes.substr(0, limit));
    out.error = bytes.size() < 10 ? "unexpected EOF" : "gzip: invalid header";
    return out;
  }
  Inflater inflater(encoding == BodyEncoding::Gzip ? gzipBits : rawDeflateBits);
  if (!inflater.ok()) {
    out.outcome = Decoded::Outcome::Broken;
    out.error = "unable to start the decoder";
    return out;
  }
  z_stream& z = inflater.stream();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::array<char, 64 * 1024> chunk;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = chunk.size() - z.avail_out;
    // Checked before appending, so the body never outgrows the limit and the subtraction cannot
    // wrap. With a limit of 100000, a full second chunk would make 131072, so 34464 of its bytes
    // are kept. A body of exactly the limit passes.
    if (out.body.size() + produced > limit) {
      out.body.append(chunk.data(), limit - out.body.size());
      out.outcome = Decoded::Outcome::TooLarge;
      out.error = "decoded body is over the size limit";
      return out;
    }
    out.body.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members one after another.
      if (encoding == BodyEncoding::Gzip && z.avail_in > 0 &&
          gzipMagic(std::string_view(reinterpret_cast<const char*>(z.next_in), z.avail_in))) {
        // The reset keeps next_in and avail_in, so decoding goes on at the next member, and the
        // limit counts all members together.
        inflateReset(&z);
        continue;
      }
      return out;
    }
    // No input is left and no progress was possible before the stream's end, so the data was cut
    // short. An empty deflate body ends here too.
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

// A non-empty failure text marks an error, and the body may then hold partial output. Empty input
// still gives a complete stream, 20 bytes for gzip.
Encoded Encode(BodyEncoding encoding, std::string_view bytes) {
  Encoded out;
  if (encoding == BodyEncoding::Identity) {
    out.body = std::string(bytes);
    return out;
  }
  Deflater deflater(encoding == BodyEncoding::Gzip ? gzipBits : rawDeflateBits);
  if (!deflater.ok()) {
    out.failure = encoding == BodyEncoding::Deflate ? "unable to create deflate writer" : "unable to compress Lumbra response";
    out.error = "unable to start the encoder";
    return out;
  }
  z_stream& z = deflater.stream();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::array<char, 64 * 1024> chunk;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    // All input is already in place, so each call asks to finish. Z_OK means the chunk filled up
    // first, and the loop calls again with fresh room until Z_STREAM_END.
    int rc = deflate(&z, Z_FINISH);
    out.body.append(chunk.data(), chunk.size() - z.avail_out);
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.failure = "unable to compress Lumbra response";
      out.error = zlibError(z, rc);
      return out;
    }
  }
}

}  // namespace dravik::server::proxy
