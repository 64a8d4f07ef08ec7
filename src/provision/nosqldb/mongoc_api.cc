#include "provision/nosqldb/mongoc_api.h"

#include <mutex>

#include "base/dynlib.h"

namespace kpz::provision::nosqldb {
namespace {

// libmongoc's messages can name hosts and options but are not the run's
// record; they are dropped rather than written anywhere near the payload.
void DropLog(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

base::Result<const MongocAPI*> LoadMongoc() {
  static MongocAPI api;
  static base::Error failure;
  static std::once_flag once;
  std::call_once(once, [] {
    base::SymbolLoader bson("libbson-1.0.so.0", "libbson-1.0-0");
    bson.Bind("bson_init", &api.bson_init);
    bson.Bind("bson_destroy", &api.bson_destroy);
    bson.Bind("bson_append_utf8", &api.bson_append_utf8);
    bson.Bind("bson_append_int32", &api.bson_append_int32);
    bson.Bind("bson_append_document_begin", &api.bson_append_document_begin);
    bson.Bind("bson_append_document_end", &api.bson_append_document_end);
    bson.Bind("bson_append_array_begin", &api.bson_append_array_begin);
    bson.Bind("bson_append_array_end", &api.bson_append_array_end);
    bson.Bind("bson_iter_init_find", &api.bson_iter_init_find);
    bson.Bind("bson_iter_next", &api.bson_iter_next);
    bson.Bind("bson_iter_recurse", &api.bson_iter_recurse);
    bson.Bind("bson_iter_type", &api.bson_iter_type);
    bson.Bind("bson_iter_key", &api.bson_iter_key);
    bson.Bind("bson_iter_utf8", &api.bson_iter_utf8);
    if ((failure = bson.Finish())) return;
    base::SymbolLoader lib("libmongoc-1.0.so.0", "libmongoc-1.0-0");
    lib.Bind("mongoc_log_set_handler", &api.mongoc_log_set_handler);
    if ((failure = lib.Finish())) return;
    api.mongoc_log_set_handler(DropLog, nullptr);
    lib.Bind("mongoc_init", &api.mongoc_init);
    lib.Bind("mongoc_uri_new_with_error", &api.mongoc_uri_new_with_error);
    lib.Bind("mongoc_uri_destroy", &api.mongoc_uri_destroy);
    lib.Bind("mongoc_uri_set_username", &api.mongoc_uri_set_username);
    lib.Bind("mongoc_uri_set_password", &api.mongoc_uri_set_password);
    lib.Bind("mongoc_uri_set_auth_source", &api.mongoc_uri_set_auth_source);
    lib.Bind("mongoc_uri_set_option_as_int32", &api.mongoc_uri_set_option_as_int32);
    lib.Bind("mongoc_uri_set_option_as_bool", &api.mongoc_uri_set_option_as_bool);
    lib.Bind("mongoc_client_new_from_uri_with_error", &api.mongoc_client_new_from_uri_with_error);
    lib.Bind("mongoc_client_destroy", &api.mongoc_client_destroy);
    lib.Bind("mongoc_client_set_error_api", &api.mongoc_client_set_error_api);
    lib.Bind("mongoc_client_set_ssl_opts", &api.mongoc_client_set_ssl_opts);
    lib.Bind("mongoc_client_command_simple", &api.mongoc_client_command_simple);
    lib.Bind("mongoc_read_prefs_new", &api.mongoc_read_prefs_new);
    lib.Bind("mongoc_read_prefs_destroy", &api.mongoc_read_prefs_destroy);
    if ((failure = lib.Finish())) return;
    api.mongoc_init();
  });
  if (failure) return base::Fail(failure);
  return &api;
}

}  // namespace kpz::provision::nosqldb
