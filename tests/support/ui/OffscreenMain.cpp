#include "support/ui/QtTestApp.h"

// Taken by test programs of views that define no main of their own.
int main(int argc, char** argv) {
    return qv::runTestsOffscreen(argc, argv);
}
