/*
 * Checks that identifiers made by four threads at once are well formed and distinct, by parsing
 * and reprinting each one and collecting them in a set under a mutex.
 */
#include "toolkit/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dravik::toolkit {
namespace {

TEST(NewUUID, RandomVersionFourInTheCanonicalFormAndNeverRepeated) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::string> bad;
  {
    // Leaving this block joins the threads, so the checks after it can read the results without
    // the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          std::string id = NewUUID();
          auto parsed = ParseUUID(id);
          // Position 14 holds the version digit; position 19 holds the variant, whose top bits 10
          // allow 8, 9, a or b.
          const bool canonical = id.size() == 36 && parsed && FormatUUID(*parsed) == id && id[14] == '4' &&
                                 std::string("89ab").find(id[19]) != std::string::npos;
          std::lock_guard lock(mu);
          if (!canonical || !seen.insert(id).second) bad.push_back(id);
        }
      });
    }
  }
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_EQ(seen.size(), 8000u);
}

}  // namespace
}  // namespace dravik::toolkit
