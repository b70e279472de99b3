#include <cstdio>

#include "consts/settings.hpp"

int main() {
  std::fwrite(qb::consts::kVersion.data(), 1, qb::consts::kVersion.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
