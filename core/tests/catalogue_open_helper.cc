// Opens the shared catalogue under $HOME once, as the agent does at start-up,
// and prints "opened" or "disabled". It first waits for the end of standard
// input, so that a test can let several of them go at the same moment.
// Usage: catalogue_open_helper < <pipe>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "wexa/db.h"

int main() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::optional<wexa::Db> db = wexa::Db::open_shared();
  std::fputs(db ? "opened\n" : "disabled\n", stdout);
  return 0;
}
