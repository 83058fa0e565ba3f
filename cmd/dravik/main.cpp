#include <cstdio>

#include "build_info.h"

int main() {
  std::printf("dravik %s (%s, built %s)\n", dravik::build::kVersion, dravik::build::kCommit, dravik::build::kTime);
  return 0;
}
