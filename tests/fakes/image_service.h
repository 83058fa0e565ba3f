// A fake snapshot image service on a loopback port: a GET of any address answers the image set
// (PNG bytes by default) with 200, or another status with a text body, or stalls until the
// client gives up. It records the request targets it was asked for.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"

namespace dravik::fakes {

class ImageService {
 public:
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body{};
    bool stall = false;
  };

  // The bytes of a small PNG image, the default answer's body.
  static const std::string& PNG();

  ImageService();
  ~ImageService();
  ImageService(const ImageService&) = delete;
  ImageService& operator=(const ImageService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const { return server_.URL(); }
  void Set(Answer answer);
  // The request targets (path and query as sent), oldest first.
  std::vector<std::string> Targets() const;
  // The header fields of the last request.
  HeaderFields LastHeaders() const;

 private:
  void serve(int fd);

  mutable std::mutex mu_;
  Answer answer_;
  std::vector<std::string> targets_;
  HeaderFields headers_;
  LoopbackServer server_;  // last: its threads call serve
};

}  // namespace dravik::fakes
