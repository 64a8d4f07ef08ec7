#include "ovrane/curl_api.h"

#include <dlfcn.h>

#include <mutex>

#include "base/format.h"

namespace kpz::ovrane {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

template <class F>
bool Bind(void* lib, const char* name, F* slot, std::string* missing) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    if (missing->empty()) *missing = name;
    return false;
  }
  *slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

base::Result<const CurlAPI*> LoadCurl() {
  static CurlAPI api;
  static base::Error failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      failure = base::Errorf("loading %s: %s", kLibrary, why ? why : "unknown error");
      return;
    }
    std::string missing;
    bool ok = Bind(lib, "curl_global_init", &api.global_init, &missing) &
              Bind(lib, "curl_easy_init", &api.easy_init, &missing) &
              Bind(lib, "curl_easy_cleanup", &api.easy_cleanup, &missing) &
              Bind(lib, "curl_easy_setopt", &api.easy_setopt, &missing) &
              Bind(lib, "curl_easy_getinfo", &api.easy_getinfo, &missing) &
              Bind(lib, "curl_easy_strerror", &api.easy_strerror, &missing) &
              Bind(lib, "curl_multi_init", &api.multi_init, &missing) &
              Bind(lib, "curl_multi_cleanup", &api.multi_cleanup, &missing) &
              Bind(lib, "curl_multi_add_handle", &api.multi_add_handle, &missing) &
              Bind(lib, "curl_multi_remove_handle", &api.multi_remove_handle, &missing) &
              Bind(lib, "curl_multi_perform", &api.multi_perform, &missing) &
              Bind(lib, "curl_multi_poll", &api.multi_poll, &missing) &
              Bind(lib, "curl_multi_info_read", &api.multi_info_read, &missing) &
              Bind(lib, "curl_multi_strerror", &api.multi_strerror, &missing) &
              Bind(lib, "curl_slist_append", &api.slist_append, &missing) &
              Bind(lib, "curl_slist_free_all", &api.slist_free_all, &missing) &
              Bind(lib, "curl_url", &api.url, &missing) &
              Bind(lib, "curl_url_cleanup", &api.url_cleanup, &missing) &
              Bind(lib, "curl_url_set", &api.url_set, &missing) &
              Bind(lib, "curl_url_get", &api.url_get, &missing) &
              Bind(lib, "curl_url_strerror", &api.url_strerror, &missing) &
              Bind(lib, "curl_free", &api.free, &missing);
    if (!ok) {
      failure = base::Errorf("loading %s: it has no %s (libcurl 7.80 or later is needed)",
                             kLibrary, missing);
      return;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = base::Errorf("loading %s: its global initialisation failed", kLibrary);
    }
  });
  if (failure) return base::Fail(failure);
  return &api;
}

}  // namespace kpz::ovrane
