/*
 * Looks up libcurl's functions on the first call and keeps them in one static table through which
 * the HTTP code calls them. Threads that arrive together wait for the one load, and its outcome is
 * kept for the life of the process, so a failed load is not tried again.
 */
#include "httpc/curl_api.h"

#include <mutex>

#include "base/dynlib.h"
#include "base/format.h"

namespace kpz::httpc {

base::Result<const CurlAPI*> LoadCurl() {
  static CurlAPI api;
  static base::Error failure;
  static std::once_flag once;
  std::call_once(once, [] {
    base::SymbolLoader lib("libcurl.so.4", "libcurl4");
    lib.Bind("curl_global_init", &api.global_init);
    lib.Bind("curl_easy_init", &api.easy_init);
    lib.Bind("curl_easy_cleanup", &api.easy_cleanup);
    lib.Bind("curl_easy_setopt", &api.easy_setopt);
    lib.Bind("curl_easy_getinfo", &api.easy_getinfo);
    lib.Bind("curl_easy_strerror", &api.easy_strerror);
    lib.Bind("curl_multi_init", &api.multi_init);
    lib.Bind("curl_multi_cleanup", &api.multi_cleanup);
    lib.Bind("curl_multi_add_handle", &api.multi_add_handle);
    lib.Bind("curl_multi_remove_handle", &api.multi_remove_handle);
    lib.Bind("curl_multi_perform", &api.multi_perform);
    lib.Bind("curl_multi_poll", &api.multi_poll);
    lib.Bind("curl_multi_info_read", &api.multi_info_read);
    lib.Bind("curl_multi_strerror", &api.multi_strerror);
    lib.Bind("curl_slist_append", &api.slist_append);
    lib.Bind("curl_slist_free_all", &api.slist_free_all);
    lib.Bind("curl_url", &api.url);
    lib.Bind("curl_url_cleanup", &api.url_cleanup);
    lib.Bind("curl_url_set", &api.url_set);
    lib.Bind("curl_url_get", &api.url_get);
    lib.Bind("curl_url_strerror", &api.url_strerror);
    lib.Bind("curl_free", &api.free);
    lib.Bind("curl_easy_escape", &api.easy_escape);
    // A failed lookup must stop here, before global_init is called through a pointer that may not
    // be set.
    if ((failure = lib.Finish())) return;
    // libcurl needs this once before its other functions are used, hence its place inside
    // call_once.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = base::NewError("loading libcurl.so.4: its global initialisation failed");
    }
  });
  if (failure) return base::Fail(failure);
  // The table is static, so callers may keep the pointer.
  return &api;
}

}  // namespace kpz::httpc
