// libmongoc and libbson, loaded when a MongoDB checkout first connects
// rather than at start: linked directly they make every start of kpz many
// times slower. Only the headers are used at build time.
#pragma once

#include <mongoc/mongoc.h>

#include "base/error.h"

namespace kpz::provision::nosqldb {

struct MongocAPI {
  // libbson
  void (*bson_init)(bson_t* b);
  void (*bson_destroy)(bson_t* b);
  bool (*bson_append_utf8)(bson_t* b, const char* key, int key_length, const char* value,
                           int length);
  bool (*bson_append_int32)(bson_t* b, const char* key, int key_length, int32_t value);
  bool (*bson_append_document_begin)(bson_t* b, const char* key, int key_length, bson_t* child);
  bool (*bson_append_document_end)(bson_t* b, bson_t* child);
  bool (*bson_append_array_begin)(bson_t* b, const char* key, int key_length, bson_t* child);
  bool (*bson_append_array_end)(bson_t* b, bson_t* child);
  bool (*bson_iter_init_find)(bson_iter_t* iter, const bson_t* b, const char* key);
  bool (*bson_iter_next)(bson_iter_t* iter);
  bool (*bson_iter_recurse)(const bson_iter_t* iter, bson_iter_t* child);
  bson_type_t (*bson_iter_type)(const bson_iter_t* iter);
  const char* (*bson_iter_key)(const bson_iter_t* iter);
  const char* (*bson_iter_utf8)(const bson_iter_t* iter, uint32_t* length);
  // libmongoc
  void (*mongoc_init)();
  void (*mongoc_log_set_handler)(mongoc_log_func_t func, void* user_data);
  mongoc_uri_t* (*mongoc_uri_new_with_error)(const char* uri, bson_error_t* error);
  void (*mongoc_uri_destroy)(mongoc_uri_t* uri);
  bool (*mongoc_uri_set_username)(mongoc_uri_t* uri, const char* username);
  bool (*mongoc_uri_set_password)(mongoc_uri_t* uri, const char* password);
  bool (*mongoc_uri_set_auth_source)(mongoc_uri_t* uri, const char* value);
  bool (*mongoc_uri_set_option_as_int32)(mongoc_uri_t* uri, const char* option, int32_t value);
  bool (*mongoc_uri_set_option_as_bool)(mongoc_uri_t* uri, const char* option, bool value);
  mongoc_client_t* (*mongoc_client_new_from_uri_with_error)(const mongoc_uri_t* uri,
                                                            bson_error_t* error);
  void (*mongoc_client_destroy)(mongoc_client_t* client);
  bool (*mongoc_client_set_error_api)(mongoc_client_t* client, int32_t version);
  void (*mongoc_client_set_ssl_opts)(mongoc_client_t* client, const mongoc_ssl_opt_t* opts);
  bool (*mongoc_client_command_simple)(mongoc_client_t* client, const char* db_name,
                                       const bson_t* command, const mongoc_read_prefs_t* prefs,
                                       bson_t* reply, bson_error_t* error);
  mongoc_read_prefs_t* (*mongoc_read_prefs_new)(mongoc_read_mode_t mode);
  void (*mongoc_read_prefs_destroy)(mongoc_read_prefs_t* prefs);
};

// Loads both libraries once: the log handler is replaced right after
// loading, before anything else runs (the default one writes to standard
// output, which carries the payload), then mongoc_init runs. Later calls
// give the same table.
base::Result<const MongocAPI*> LoadMongoc();

}  // namespace kpz::provision::nosqldb
