// The body encodings a time-series node may answer with: gzip and raw deflate (RFC 1951, without
// a zlib wrapper). The proxy decodes a body to look into it and encodes it again to pass it on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::proxy {

enum class BodyEncoding { Identity, Gzip, Deflate };

// "gzip" and "deflate" exactly; any other value leaves the body as it is.
BodyEncoding EncodingOf(std::string_view contentEncoding);

struct Decoded {
  enum class Outcome {
    Complete,  // the whole stream was read
    NotOpened, // the bytes do not start a stream of the encoding; Body holds them unchanged
    Broken,    // the stream failed part way; Body holds what was read before
    TooLarge,  // the decoded bytes passed the limit; Body holds the limit's worth
  };
  Outcome outcome = Outcome::Complete;
  std::string body;
  std::string error;  // the decoder's words for a failure
};

// Decodes a body; a decoded body is never longer than the limit.
Decoded Decode(BodyEncoding encoding, std::string_view bytes, std::size_t limit);

struct Encoded {
  std::string body;
  std::optional<std::string> failure;  // the log message of a failed step: the bytes then hold
                                       // what the encoder gave until then
  std::string error;
};

// Encodes a body at the default compression level.
Encoded Encode(BodyEncoding encoding, std::string_view bytes);

}  // namespace dravik::server::proxy
