#pragma once

// libcurl's functions, looked up when the first request or URL needs them rather than linked into the
// program: libcurl brings two dozen libraries (TLS, Kerberos, LDAP...) that the first window does not need.
// A call goes through the table: `libcurl().curl_easy_init()`. A function called directly leaves the program
// unlinkable: add it to the list below instead.

// The type-checking macros of curl.h would take `libcurl().curl_easy_setopt(...)` for a call of their own.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>
#include <variant>

namespace qv {

#define QV_LIBCURL_FUNCTIONS(X)                                                                              \
    X(curl_easy_cleanup)                                                                                     \
    X(curl_easy_getinfo)                                                                                     \
    X(curl_easy_init)                                                                                        \
    X(curl_easy_perform)                                                                                     \
    X(curl_easy_setopt)                                                                                      \
    X(curl_easy_strerror)                                                                                    \
    X(curl_free)                                                                                             \
    X(curl_global_init)                                                                                      \
    X(curl_multi_add_handle)                                                                                 \
    X(curl_multi_cleanup)                                                                                    \
    X(curl_multi_info_read)                                                                                  \
    X(curl_multi_init)                                                                                       \
    X(curl_multi_perform)                                                                                    \
    X(curl_multi_poll)                                                                                       \
    X(curl_multi_remove_handle)                                                                              \
    X(curl_multi_setopt)                                                                                     \
    X(curl_multi_wakeup)                                                                                     \
    X(curl_slist_append)                                                                                     \
    X(curl_slist_free_all)                                                                                   \
    X(curl_url)                                                                                              \
    X(curl_url_cleanup)                                                                                      \
    X(curl_url_get)                                                                                          \
    X(curl_url_set)

#define QV_LIBCURL_MEMBER(name) decltype(&::name) name = nullptr;

struct Libcurl {
    QV_LIBCURL_FUNCTIONS(QV_LIBCURL_MEMBER)

    static constexpr const char* kCategory = "HttpSession";
    static constexpr const char* kLibraryName = "libcurl";
    /// Opens the library, looks every function up and initialises it (once per process, which libcurl()
    /// sees to): the table, or why it cannot be had.
    static std::variant<Libcurl, std::string> open();
};

#undef QV_LIBCURL_MEMBER

/// The loaded table; throws LibraryUnavailable when libcurl cannot be loaded.
const Libcurl& libcurl();

} // namespace qv
