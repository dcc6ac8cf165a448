#pragma once

// A blocking one-shot HTTP request through libcurl, for tests that poke the fake servers directly.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "local-backend/ScriptedServer.h"

namespace qv::test {

struct CurlReply {
    CURLcode code = CURLE_OK; // transport outcome; CURLE_GOT_NOTHING for a dropped connection
    long status = 0;          // HTTP status, 0 when no reply arrived
    std::string body;
    HeaderMap headers;

    std::string header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct CurlRequest {
    CurlRequest(std::string method, std::string url,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)),
          timeout(timeout) {}

    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout;
};

CurlReply curlCall(const CurlRequest& request);

} // namespace qv::test
