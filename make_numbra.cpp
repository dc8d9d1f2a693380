// The entry program: the command line with its exit-code, interrupt and crash rules.
#include "numbra/cli/cli.h"

int main(int argc, char** argv) { return numbra::cli::run_entry_program(argc, argv); }
