/*
 * Prints three compiled-in settings, one per line, in fixed order.
 */
#include <cstdio>
#include <string>

#include "site/identity.h"

int main() {
  std::puts(TAVIK_TRUSTED_KEYS);
  std::puts(TAVIK_APP_TEAM);
  std::puts(std::string(tavik::compiled_attestation_key()).c_str());
  return 0;
}
