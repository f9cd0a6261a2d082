/*
 * Hands the command line to run_application and returns its result as exit code.
 */
#include "app/startup.h"

int main(int argc, char* argv[]) {
    return quenor::app::run_application(argc, argv);
}
