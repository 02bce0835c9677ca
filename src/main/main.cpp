/*
 * Passes the command line to `server_main` and returns its exit status.
 */
#include "main/server_main.h"

int main(int argc, char** argv) { return velnor::main::server_main(argc, argv); }
