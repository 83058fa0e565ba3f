/*
 * Answers every request it can read with the answer set at that moment, after noting its target
 * and header fields. The server's connection threads run serve while a test calls Set, Targets and
 * LastHeaders, so one mutex guards what they share. Only the head is read; a request body would be
 * ignored.
 */
#include "fakes/image_service.h"

namespace dravik::fakes {

const std::string& ImageService::PNG() {
  // A 1x1 transparent PNG.
  static const std::string png = [] {
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d,
        0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }();
  return png;
}

// The server comes last because its acceptor thread may call serve at once, and serve needs the
// mutex and answer_.
ImageService::ImageService() : answer_{200, "OK", PNG(), false}, server_([this](int fd) { serve(fd); }) {}

ImageService::~ImageService() = default;

void ImageService::Set(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<std::string> ImageService::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

HeaderFields ImageService::LastHeaders() const {
  std::lock_guard lock(mu_);
  return headers_;
}

void ImageService::serve(int fd) {
  const auto& stopping = server_.Stopping();
  std::string request;
  const auto headEnd = ReadHead(fd, stopping, request);
  if (!headEnd) return;
  RequestHead head = ParseHead(std::string_view(request).substr(0, *headEnd));
  Answer answer;
  {
    std::lock_guard lock(mu_);
    targets_.push_back(head.Target);
    headers_ = head.Headers;
    // A copy, so the lock is not held through a stall or a slow send.
    answer = answer_;
  }
  if (answer.stall) return HoldUntilClosed(fd, stopping);
  SendAnswer(fd, answer.status, answer.reason, {{"Content-Type", answer.status == 200 ? "image/png" : "text/plain"}},
             answer.body);
}

}  // namespace dravik::fakes
