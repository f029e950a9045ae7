#include "wexa/agent/program.h"

int main(int argc, char** argv) { return wexa::agent::main_entry(argc, argv); }
