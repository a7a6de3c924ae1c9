/*
 * Hands the command line to the cli and returns its result as the exit status.
 */
#include "cli/root.h"

int main(int argc, char** argv) { return vantrel::cli::Execute(argc, argv); }
