// The process: the two command lines, start-up and serving.
#pragma once

#include <memory>

#include "wexa/agent/agent.h"

namespace wexa::agent {

// Parses the command line, runs it and returns the exit code (0 or 1),
// printing the fatal line "wexa-agent: <chain>" on failure.
int main_entry(int argc, char** argv);

// Serves the agent on standard input and output until the service ends.
// Throws wexa::Error for a failed handshake or a failed service task.
awaitable<void> run(Agent agent);

}  // namespace wexa::agent
