/*
 * Hands the command line and standard streams to run_qnr and returns its exit code.
 */
#include "tools/qnr_commands.h"

#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::cin.tie(nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return quenor::tools::run_qnr(args, std::cin, std::cout, std::cerr);
}
