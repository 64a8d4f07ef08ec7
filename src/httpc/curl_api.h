// libcurl, loaded when an HTTP client is first used rather than at start: it
// pulls some thirty shared libraries into the process, which every other run
// of kpz (version, probe, a checkout over SSH) would otherwise pay for at
// exec.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace kpz::httpc {

struct CurlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* h);
  CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* h, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* m);
  CURLMcode (*multi_add_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_remove_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_perform)(CURLM* m, int* running);
  CURLMcode (*multi_poll)(CURLM* m, struct curl_waitfd* extra, unsigned int extra_nfds,
                          int timeout_ms, int* numfds);
  CURLMsg* (*multi_info_read)(CURLM* m, int* queued);
  const char* (*multi_strerror)(CURLMcode code);
  struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text);
  void (*slist_free_all)(struct curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* u);
  CURLUcode (*url_set)(CURLU* u, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* u, CURLUPart part, char** content, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
  void (*free)(void* p);
  char* (*easy_escape)(CURL* h, const char* s, int length);
};

// Loads libcurl once (and runs its global initialisation); later calls give
// the same table. The error names the library and the loader's reason.
base::Result<const CurlAPI*> LoadCurl();

}  // namespace kpz::httpc
