// SPDX-License-Identifier: MIT
// The anchor request of the benchmarks that ask a loopback server for a small answer: libcurl's
// easy interface with a new handle, no proxy, the body collected into a string.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

inline std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// GET url with a new easy handle; body takes the answer's body. False when curl failed. headers:
// header lines in place of curl's own (none: curl's "Accept: */*").
inline bool CurlGetFresh(const std::string& url, std::string& body, curl_slist* headers = nullptr)
{
    CURL* easy = curl_easy_init();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return result == CURLE_OK;
}
