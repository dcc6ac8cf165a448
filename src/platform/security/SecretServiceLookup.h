#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv {

/// What a lookup over the session bus found.
struct SecretServiceLookup {
    enum class Outcome {
        /// An unlocked item matched: `secret` holds its text.
        found,
        /// No item matched, locked or not.
        notFound,
        /// The lookup cannot finish here: no session bus or Secret Service, only locked items (an unlock may
        /// prompt), or an answer this reader does not take (another content type, another algorithm). The
        /// caller asks its full client.
        elsewhere,
    };
    Outcome outcome = Outcome::elsewhere;
    std::string secret;
};

/// Reads the secret of the first unlocked item of the Secret Service whose attributes include `attributes`,
/// over a connection of its own to the session bus and an encrypted session
/// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"). It uses only libraries the program has loaded from the start
/// (sd-bus, libgcrypt), so the session token can be read while the toolkit starts without the loader
/// contention of opening libsecret and GIO. The text ends at its first NUL, as a C string's would.
/// Blocking; any thread.
SecretServiceLookup lookUpUnlockedSecret(const std::vector<std::pair<std::string, std::string>>& attributes);

} // namespace qv
