#include "wexa/agent/program.h"

#include <cstdio>

namespace wexa::agent {

int main_entry(int, char**) {
  std::fputs("wexa-agent: usage: wexa-agent mcp --workspace <name> | wexa-agent workspaces\n", stderr);
  return 1;
}

}  // namespace wexa::agent
