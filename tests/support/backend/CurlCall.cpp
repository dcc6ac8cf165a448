/*
 * Makes one HTTP request on a fresh curl handle and gathers the reply. curlCall() sets the options
 * and blocks in curl_easy_perform, which passes body pieces and header lines to the two callbacks;
 * these write into the reply through their user pointer. A transport failure shows in the reply's
 * code and is not thrown.
 */
#include "support/backend/CurlCall.h"

#include <memory>

namespace qv::test {

namespace {

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Any count other than the one received would make curl abort the transfer with a write error.
    return size * count;
}

std::size_t appendHeader(char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    // The status line and the closing blank line come through here too; having no colon, they are
    // skipped but still reported as consumed. "ETag: abc\r\n" is stored as "ETag" with the value
    // "abc".
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        auto begin = value.find_first_not_of(" \t");
        auto end = value.find_last_not_of(" \t\r\n");
        static_cast<HeaderMap*>(user)->emplace(
            line.substr(0, colon),
            begin == std::string::npos ? std::string() : value.substr(begin, end - begin + 1));
    }
    return size * count;
}

} // namespace

CurlReply curlCall(const CurlRequest& request) {
    CurlReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : request.headers)
        headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    // A body sent with POST or PUT goes as is; curl must not add "Expect: 100-continue" and wait.
    headerList = curl_slist_append(headerList, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, curl_slist_free_all);

    curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // With the method name alone curl would wait for the body that a HEAD reply may announce but
    // does not send.
    if (request.method == "HEAD")
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        // curl does not copy these bytes, so request.body must stay unchanged until the transfer
        // ends. The explicit size below lets the body contain zero bytes.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Keeps curl from using signals for its timeouts, which matters when several threads make
    // calls.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);

    reply.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

} // namespace qv::test
