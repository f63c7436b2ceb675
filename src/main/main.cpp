/*
 * Program entry; AgentMain does the work and supplies the exit code.
 */
#include "main/agent_main.h"

int main(int argc, char** argv) { return zv::AgentMain(argc, argv); }
