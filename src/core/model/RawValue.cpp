/*
 * Builds the error thrown when a JSON value matches no raw value listed for its enumeration.
 */
#include "core/model/RawValue.h"

namespace qv::detail {

void throwUnknownRawValue(std::string_view typeName, const Json& value) {
    throw JsonError(JsonError::Kind::dataCorrupted, {},
                    "cannot initialize " + std::string(typeName) + " from invalid value " +
                        json::dump(value));
}

} // namespace qv::detail
