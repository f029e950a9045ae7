#include <csignal>

#include "wexa/agent/program.h"

int main(int argc, char** argv) {
  // A client that closes our output must end the service through a failed
  // write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  return wexa::agent::main_entry(argc, argv);
}
