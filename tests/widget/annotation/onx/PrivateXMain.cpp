/*
 * Hands the process to the shared runner for tests on a private X server.
 */
#include "support/ui/QtTestApp.h"

int main(int argc, char** argv) {
    return qv::runTestsOnPrivateX(argc, argv);
}
