/*
 * Asks libcurl's URL parser whether it accepts a text, without opening a connection.
 */
#include "core/upload/UploadUrls.h"

#include <curl/curl.h>

namespace qv {

bool parsesAsURL(const std::string& text) {
    CURLU* url = curl_url();
    const bool ok = url != nullptr && curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(url);
    return ok;
}

} // namespace qv
