// Usage: qv_instance_peer <folder> <name> [--as-nobody] [arguments...]
// Launches as the program would and exits with 0 (handed over, accepted), 1 (refused), 2 (failed) or 3
// (became the first instance). With --as-nobody it first drops to uid/gid 65534 and only hands over.

#include "platform/desktop/SingleInstance.h"

#include <grp.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 64;
    }
    qv::SingleInstance::Options options;
    options.folder = argv[1];
    options.name = argv[2];
    std::vector<std::string> arguments(argv + 3, argv + argc);
    bool asNobody = !arguments.empty() && arguments.front() == "--as-nobody";
    if (asNobody) {
        arguments.erase(arguments.begin());
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::getuid() != 65534) {
            return 65;
        }
    }
    std::optional<qv::SingleInstance::HandOver> outcome;
    if (asNobody) {
        outcome = qv::SingleInstance::handOver(options, arguments);
    } else {
        auto launch = qv::SingleInstance::launch(options, arguments, nullptr);
        if (launch.primary) {
            return 3;
        }
        outcome = launch.handOver;
    }
    switch (*outcome) {
    case qv::SingleInstance::HandOver::accepted:
        return 0;
    case qv::SingleInstance::HandOver::refused:
        return 1;
    case qv::SingleInstance::HandOver::failed:
        return 2;
    }
    return 2;
}
