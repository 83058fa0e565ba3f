// The result-cache key a thread made last, by what it was made of. A request works its entry's key
// out twice on its thread, once for the read beside the authentication stage's and once in the
// gateway's own lookup, and the key's digest is the dear part of either.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace dravik::lumbra::detail {

class LastKey {
 public:
  // What the key is made of, laid end to end without ambiguity: numbers in their bytes, texts
  // after their length.
  LastKey& Part(std::int64_t n) {
    char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    next_.append(bytes, sizeof n);
    return *this;
  }
  LastKey& Part(std::string_view text) {
    Part(static_cast<std::int64_t>(text.size()));
    next_.append(text);
    return *this;
  }

  // The key for the parts given since the last call: the one made last when they are the same,
  // else make's, remembered. Buffers keep their room, so a thread soon makes no allocation here.
  template <class Make>
  std::string Key(Make&& make) {
    if (!known_ || next_ != parts_) {
      key_ = make();
      parts_.swap(next_);
      known_ = true;
    }
    next_.clear();
    return key_;
  }

 private:
  std::string parts_, next_, key_;
  bool known_ = false;
};

}  // namespace dravik::lumbra::detail
