#include <cstdio>

int main() {
  std::puts(TAVIK_TRUSTED_KEYS);
  std::puts(TAVIK_APP_TEAM);
  return 0;
}
