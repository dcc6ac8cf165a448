/*
 * Answers whether a path includes an interface of a given type; an empty path never does.
 */
#include "platform/net/NetworkPathMonitor.h"

#include <algorithm>

namespace qv {

bool NetworkPath::usesInterfaceType(NetworkInterfaceType type) const {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [&](const NetworkInterface& i) { return i.type == type; });
}

} // namespace qv
