#include <csignal>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "wexa/agent/program.h"

int main(int argc, char** argv) {
  // A client that closes our output must end the service through a failed
  // write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  int code = wexa::agent::main_entry(argc, argv);
  // Calls past the grace and background jobs may still be running on the
  // runtime's workers, and they use static objects (the redaction patterns,
  // the tool tables). So the process ends without destroying any: abandoned
  // work stops as after a kill, which the catalogue survives.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit-time leak check; run it here instead.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
