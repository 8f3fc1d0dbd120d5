// libcurl's URL parser, held and read: the handle freed with it, each part
// copied out and freed.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A part of the parsed URL (flags as curl_url_get takes them), or none.
inline std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}
