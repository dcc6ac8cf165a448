#include "platform/security/SecretStore.h"

#include "platform/base/SharedLibraries.h"
#include "platform/security/SecretServiceLookup.h"

#include <array>
#include <thread>

#include <libsecret/secret.h>

namespace qv {
namespace {

#define QV_LIBSECRET_FUNCTIONS(X)                                                                            \
    X(secret_attributes_build)                                                                               \
    X(secret_error_get_quark)                                                                                \
    X(secret_item_delete_sync)                                                                               \
    X(secret_password_clear_sync)                                                                            \
    X(secret_password_free)                                                                                  \
    X(secret_password_lookup_sync)                                                                           \
    X(secret_password_store_sync)                                                                            \
    X(secret_service_get_sync)                                                                               \
    X(secret_service_search_sync)                                                                            \
    X(g_clear_error)                                                                                         \
    X(g_error_free)                                                                                          \
    X(g_error_matches)                                                                                       \
    X(g_hash_table_unref)                                                                                    \
    X(g_list_free_full)                                                                                      \
    X(g_object_unref)

// libsecret's functions (and the GLib ones its results are freed with), looked up when the first secret is
// read rather than linked: libsecret brings GIO and a dozen more libraries that were loaded before main and
// held the first window back. The launch reads the session token ahead on a thread of its own, so the library
// is opened there, while the toolkit starts, and ignores the launch's hold on loads: the first window waits
// for that token.
struct Libsecret {
    QV_LIBSECRET_FUNCTIONS(QV_LIBRARY_FUNCTION)

    static constexpr const char* kCategory = "SecretStore";
    static constexpr const char* kLibraryName = "libsecret";
    static std::variant<Libsecret, std::string> open() {
        static constexpr std::array<const char*, 1> kSonames = {"libsecret-1.so.0"};
        SharedLibraries library(kSonames, SharedLibraries::Hold::ignore);
        Libsecret functions;
        // The library's handle also finds what its own dependencies (GLib, GObject) define.
        QV_LIBSECRET_FUNCTIONS(QV_RESOLVE_LIBRARY_FUNCTION)
        return functions;
    }
};

// The table, or null (why was logged once) when the library cannot be loaded: the store is then unavailable.
const Libsecret* libsecret() {
    return loadedOrNull<Libsecret>();
}

const SecretSchema* tokenSchema() {
    // Matched by attributes only, so an item stays readable whatever schema name wrote it.
    static const SecretSchema schema = {"build.tarsel.quorvia.GenericPassword",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct LookupResult {
    SecretStatus status;
    std::optional<std::string> data;
};

LookupResult lookup(const std::string& service, const std::string& account) {
    // Over the session bus first, with libraries loaded from the start: the launch reads the token while the
    // toolkit starts, and opening libsecret and GIO there held the toolkit's own loads back. Locked items and
    // anything else it does not take go to libsecret, which also unlocks (and may prompt).
    SecretServiceLookup quick = lookUpUnlockedSecret({{"service", service}, {"account", account}});
    switch (quick.outcome) {
    case SecretServiceLookup::Outcome::found:
        return {kSecretSuccess, std::move(quick.secret)};
    case SecretServiceLookup::Outcome::notFound:
        return {kSecretItemNotFound, std::nullopt};
    case SecretServiceLookup::Outcome::elsewhere:
        break;
    }
    const Libsecret* lib = libsecret();
    if (lib == nullptr) {
        return {kSecretNotAvailable, std::nullopt};
    }
    GError* error = nullptr;
    gchar* password = lib->secret_password_lookup_sync(tokenSchema(), nullptr, &error, "service",
                                                       service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        lib->g_error_free(error);
        return {kSecretNotAvailable, std::nullopt};
    }
    if (!password) {
        return {kSecretItemNotFound, std::nullopt};
    }
    std::string data(password);
    lib->secret_password_free(password);
    return {kSecretSuccess, std::move(data)};
}

SecretStatus store(const std::string& service, const std::string& account, const std::string& data) {
    const Libsecret* lib = libsecret();
    if (lib == nullptr) {
        return kSecretNotAvailable;
    }
    GError* error = nullptr;
    const gboolean ok = lib->secret_password_store_sync(
        tokenSchema(), SECRET_COLLECTION_DEFAULT, "Quorvia session", data.c_str(), nullptr, &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        lib->g_error_free(error);
        return kSecretNotAvailable;
    }
    return ok ? kSecretSuccess : kSecretNotAvailable;
}

} // namespace

SecretStore& SecretStore::system() {
    static LibsecretStore store;
    return store;
}

SecretStore::ReadResult LibsecretStore::read(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (readAhead_ && readAhead_->service == service && readAhead_->account == account) {
        ReadResult answer = readAhead_->answer.get();
        readAhead_.reset();
        return answer;
    }
    auto result = lookup(service, account);
    return {result.status, std::move(result.data)};
}

void LibsecretStore::readAhead(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    discardReadAhead();
    std::promise<ReadResult> answer;
    readAhead_ = ReadAhead{service, account, answer.get_future()};
    // Not joined: a launch that hands over to the running copy and leaves at once does not wait for it.
    std::thread([answer = std::move(answer), service, account]() mutable {
        auto result = lookup(service, account);
        answer.set_value(ReadResult{result.status, std::move(result.data)});
    }).detach();
}

void LibsecretStore::discardReadAhead() {
    if (readAhead_) {
        readAhead_->answer.wait(); // a lookup still running must not overtake the change that follows
        readAhead_.reset();
    }
}

SecretStatus LibsecretStore::update(const std::string& service, const std::string& account,
                                    const std::string& data) {
    std::lock_guard lock(mutex_);
    discardReadAhead();
    const auto existing = lookup(service, account);
    if (existing.status != kSecretSuccess) {
        return existing.status;
    }
    return store(service, account, data);
}

SecretStatus LibsecretStore::add(const std::string& service, const std::string& account,
                                 const std::string& data) {
    std::lock_guard lock(mutex_);
    discardReadAhead();
    const auto existing = lookup(service, account);
    if (existing.status == kSecretSuccess) {
        return kSecretDuplicateItem;
    }
    if (existing.status != kSecretItemNotFound) {
        return existing.status;
    }
    return store(service, account, data);
}

SecretStatus LibsecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    discardReadAhead();
    const Libsecret* lib = libsecret();
    if (lib == nullptr) {
        return kSecretNotAvailable;
    }
    GError* error = nullptr;
    const gboolean removed = lib->secret_password_clear_sync(
        tokenSchema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        lib->g_error_free(error);
        return kSecretNotAvailable;
    }
    if (removed) {
        return kSecretSuccess;
    }
    // The clear above passes over items of a locked keyring and says only "nothing removed": ask for those
    // too, and have the service delete them, so that a refusal is reported rather than taken for "none".
    return removeLocked(service, account);
}

SecretStatus LibsecretStore::removeLocked(const std::string& service, const std::string& account) {
    const Libsecret* lib = libsecret();
    if (lib == nullptr) {
        return kSecretNotAvailable;
    }
    GError* error = nullptr;
    SecretService* secrets = lib->secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) {
        lib->g_error_free(error);
        return kSecretNotAvailable;
    }
    GHashTable* attributes = lib->secret_attributes_build(tokenSchema(), "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
    GList* items = lib->secret_service_search_sync(secrets, tokenSchema(), attributes, SECRET_SEARCH_ALL,
                                                   nullptr, &error);
    lib->g_hash_table_unref(attributes);
    SecretStatus status = kSecretItemNotFound;
    if (error) {
        lib->g_clear_error(&error);
        status = kSecretNotAvailable;
    }
    for (GList* each = items; each && status != kSecretNotAvailable; each = each->next) {
        if (lib->secret_item_delete_sync(static_cast<SecretItem*>(each->data), nullptr, &error)) {
            status = status == kSecretLocked ? kSecretLocked : kSecretSuccess;
            continue;
        }
        status = lib->g_error_matches(error, lib->secret_error_get_quark(), SECRET_ERROR_IS_LOCKED)
                     ? kSecretLocked
                     : kSecretNotAvailable;
        lib->g_clear_error(&error);
    }
    lib->g_list_free_full(items, lib->g_object_unref);
    lib->g_object_unref(secrets);
    return status;
}

SecretStore::ReadResult InMemorySecretStore::read(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) {
        return {*failure_, std::nullopt};
    }
    const auto it = items_.find({service, account});
    if (it == items_.end()) {
        return {kSecretItemNotFound, std::nullopt};
    }
    return {kSecretSuccess, it->second};
}

SecretStatus InMemorySecretStore::update(const std::string& service, const std::string& account,
                                         const std::string& data) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) {
        return *failure_;
    }
    const auto it = items_.find({service, account});
    if (it == items_.end()) {
        return kSecretItemNotFound;
    }
    it->second = data;
    return kSecretSuccess;
}

SecretStatus InMemorySecretStore::add(const std::string& service, const std::string& account,
                                      const std::string& data) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) {
        return *failure_;
    }
    return items_.try_emplace({service, account}, data).second ? kSecretSuccess : kSecretDuplicateItem;
}

SecretStatus InMemorySecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) {
        return *failure_;
    }
    return items_.erase({service, account}) ? kSecretSuccess : kSecretItemNotFound;
}

void InMemorySecretStore::failWith(std::optional<SecretStatus> status) {
    std::lock_guard lock(mutex_);
    failure_ = status;
}

int InMemorySecretStore::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace qv
