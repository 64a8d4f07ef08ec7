#include "ovrane/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "kpzerr/kpzerr.h"
#include "ovrane/curl_api.h"
#include "ovrane/internal.h"

namespace kpz::ovrane {

struct Client::State {
  std::string base;     // the URL as configured, trailing slashes cut
  std::string display;  // the same without user-info
  std::string token;
  std::optional<std::string> ca_pem;  // the only trusted roots, when set
  bool insecure = false;
  base::Duration timeout{0};
  audit::Logger log;
};

namespace {

constexpr std::string_view kInsecureSetting = "KPZ_OVRANE_INSECURE_SKIP_VERIFY";
constexpr std::string_view kTransactionsPath = "/api/transactions";

// The host name of a URL text as written, without port or brackets'
// contents changed ("[::1]" stays bracketed), or empty.
std::string RawHostName(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// The certificates of a PEM bundle that parse, PEM-encoded again, and
// their count. Blocks of other types are skipped.
std::pair<std::string, int> UsableCertificates(const std::string& pem) {
  std::string out;
  int count = 0;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return {out, 0};
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
          char* buf = nullptr;
          long n = BIO_get_mem_data(mem, &buf);
          out.append(buf, static_cast<size_t>(n));
          ++count;
        }
        BIO_free(mem);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(in);
  return {out, count};
}

// The loaded libcurl; only called once LoadCurl succeeded (NewClient checks).
const CurlAPI& Curl() { return **LoadCurl(); }

base::Error ClassifyStatus(long status, std::string_view words, const std::string& first) {
  base::Error cause = base::Errorf("ovrane %s failed (HTTP %d): %s", words, status, first);
  if (status == 401 || status == 403) {
    return kpzerr::Wrap("KPZ-AUT-0002", kpzerr::kAuth, "Ovrane refused kpz's credential",
                        "check the broker API token file (OVRANE_BROKER_API_TOKEN_FILE); a named "
                        "service token is read-only however widely it is scoped",
                        cause);
  }
  if (status < 500) {
    return kpzerr::Wrap("KPZ-TGT-0004", kpzerr::kTarget, "Ovrane rejected the request",
                        "Ovrane's own message is above; kpz validates the request shape before "
                        "sending, so a rejection here is usually about the target or the "
                        "protocol's configuration in Ovrane",
                        cause);
  }
  return kpzerr::Wrap("KPZ-TGT-0003", kpzerr::kTarget, "Ovrane failed to handle the request",
                      "the Ovrane cluster reported an internal error; its own logs carry the reason",
                      cause);
}

base::Error Unreachable(std::string_view method, std::string_view path, base::Error inner) {
  return kpzerr::Wrap("KPZ-TGT-0003", kpzerr::kTarget, "cannot reach Ovrane",
                      "check OVRANE_BROKER_API_URL and that the broker can reach Ovrane's broker API",
                      base::Errorf("calling ovrane %s %s: %w", method, path, inner));
}

// What one exchange collects while curl runs.
struct Exchange {
  const base::Context* ctx = nullptr;
  std::string body;
  bool truncated = false;     // the body reached the cap; the rest is left unread
  bool headers_done = false;  // the final answer's headers have arrived
  bool aborted = false;       // stopped for the run's deadline or cancellation
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  size_t room = kMaxAnswerBytes - x->body.size();
  if (len > room) {
    x->body.append(data, room);
    x->truncated = true;
    return 0;  // ends the transfer; not a failure of the call
  }
  x->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") x->headers_done = true;
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->Done()) {
    x->aborted = true;
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { Curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};

base::Result<CreateResponse> DecodeCreateResponse(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail(base::NewError("the answer is not valid JSON"));
  CreateResponse out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return base::Fail(base::Errorf("cannot read a JSON %s as the answer", j.type_name()));
  }
  for (auto [key, field] : {std::pair{"status", &out.Status},
                            std::pair{"transaction_id", &out.TransactionID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(base::Errorf("field %s is not a string", key));
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (base::IsASCIIAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
        c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string FirstLine(std::string_view body) {
  std::string_view s = base::TrimSpace(body);
  s = s.substr(0, s.find('\n'));
  if (s.size() > 300) return std::string(s.substr(0, 300)) + "\u2026";
  return std::string(s);
}

std::string WithoutUserInfo(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  size_t start = p + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

base::Result<Client> NewClient(std::string_view url, std::string_view token,
                               std::string_view ca_file, bool insecure, base::Duration timeout,
                               audit::Logger log) {
  if (url.empty()) {
    return base::Fail(base::NewError("ovrane mode requires the broker API URL (OVRANE_BROKER_API_URL)"));
  }
  if (token.empty()) {
    return base::Fail(base::NewError(
        "ovrane mode requires the broker API token (the file OVRANE_BROKER_API_TOKEN_FILE names)"));
  }
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail(base::NewError(
        "the broker API token holds a line break or a NUL byte, which cannot be sent in a "
        "header; fix the token (OVRANE_BROKER_API_TOKEN_FILE)"));
  }
  if (auto loaded = LoadCurl(); !loaded) return base::Fail(loaded.error());
  if (!log) log = audit::Logger::Discard();

  std::string_view trimmed = url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  {
    CURLU* u = Curl().url();
    if (u == nullptr) {
      return base::Fail(base::Errorf("parsing Ovrane API URL %q: %w", WithoutUserInfo(url),
                                     base::NewError("out of memory")));
    }
    std::string text(trimmed);
    CURLUcode rc = Curl().url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    Curl().url_cleanup(u);
    if (rc != CURLUE_OK) {
      return base::Fail(base::Errorf("parsing Ovrane API URL %q: %w", WithoutUserInfo(url),
                                     base::NewError(base::ToLower(Curl().url_strerror(rc)))));
    }
  }
  std::string scheme = base::ToLower(trimmed.substr(0, trimmed.find("://")));
  std::string host = RawHostName(trimmed);
  if (scheme != "https" && host != "localhost" && host != "127.0.0.1") {
    return base::Fail(base::Errorf(
        "Ovrane API URL must be https (got %q); the token must not cross a network in clear text",
        WithoutUserInfo(url)));
  }

  auto s = std::make_shared<Client::State>();
  s->base = std::string(trimmed);
  s->display = WithoutUserInfo(trimmed);
  s->token = std::string(token);
  s->timeout = timeout.count() > 0 ? timeout : kDefaultCallTimeout;
  s->log = log;
  if (!ca_file.empty()) {
    std::string path(ca_file);
    auto pem = base::ReadFile(path);
    if (!pem) return base::Fail(base::Errorf("reading Ovrane CA certificate %s: %w", path, pem.error()));
    auto [certs, count] = UsableCertificates(*pem);
    if (count == 0) {
      return base::Fail(base::Errorf("Ovrane CA certificate %s contains no usable certificate", path));
    }
    s->ca_pem = std::move(certs);
    if (insecure) {
      log.Warn("Ovrane TLS verification stays on: a CA bundle takes precedence over the insecure setting",
               {{"ca_cert", path}, {"setting", kInsecureSetting}});
    }
  } else if (insecure) {
    s->insecure = true;
    log.Warn("Ovrane TLS verification is disabled; the Ovrane endpoint is not authenticated",
             {{"url", s->display}, {"setting", kInsecureSetting}});
  }
  return Client(std::move(s));
}

std::string Client::BaseURL() const { return s_->display; }

base::Result<Client::Answer> Client::Do(const base::Context& ctx, std::string_view method,
                                        std::string_view path, const std::string* body) const {
  const State& s = *s_;
  std::string url = s.base + std::string(path);
  std::unique_ptr<CURL, EasyDeleter> easy(Curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(Curl().multi_init());
  if (!easy || !multi) {
    return base::Fail(base::Errorf("building %s %s: %w", method, path,
                                   base::NewError("cannot create an HTTP handle")));
  }
  if (base::Error err = ctx.Err()) return base::Fail(Unreachable(method, path, err));

  // One call lasts at most the client's timeout and never past the run's.
  base::Duration remaining = ctx.Remaining();
  bool run_bound = remaining < s.timeout;  // the run's deadline comes first
  base::Duration limit = std::min(s.timeout, remaining);
  long limit_ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) {
    curl_slist* next = Curl().slist_append(headers.get(), h.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool headers_ok = add_header("X-Ovrane-Broker-Token: " + s.token) && add_header("Expect:");
  if (body != nullptr) headers_ok = headers_ok && add_header("Content-Type: application/json");
  if (!headers_ok) {
    return base::Fail(base::Errorf("building %s %s: %w", method, path,
                                   base::NewError("cannot allocate the request headers")));
  }

  Exchange x;
  x.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  std::string method_text(method);
  Curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(h, CURLOPT_PROXY, "");
  Curl().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  Curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
  Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  Curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (s.ca_pem) {
    curl_blob blob{const_cast<char*>(s.ca_pem->data()), s.ca_pem->size(), CURL_BLOB_COPY};
    Curl().easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    Curl().easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    Curl().easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (s.insecure) {
    Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  Curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (body != nullptr) {
    Curl().easy_setopt(h, CURLOPT_POST, 1L);
    Curl().easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method_text != "POST" || body == nullptr) {
    Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(h, CURLOPT_WRITEDATA, &x);
  Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(h, CURLOPT_HEADERDATA, &x);
  Curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Curl().easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  // Driven through a multi handle so that a signal's wake-up descriptor can
  // end the wait at once.
  Curl().multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  int wake = ctx.WakeFd();
  for (;;) {
    int running = 0;
    CURLMcode mc = Curl().multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", Curl().multi_strerror(mc));
      finished = true;
    }
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      x.aborted = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_waitfd extra{wake, CURL_WAIT_POLLIN, 0};
    Curl().multi_poll(multi.get(), wake >= 0 ? &extra : nullptr, wake >= 0 ? 1 : 0,
                    ctx.PollTimeoutMs(250), nullptr);
  }
  long status = 0;
  Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Curl().multi_remove_handle(multi.get(), h);

  if (result == CURLE_WRITE_ERROR && x.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    base::Error inner;
    base::Error ce = ctx.Err();
    if (ce && (x.aborted || result == CURLE_OPERATION_TIMEDOUT ||
               result == CURLE_ABORTED_BY_CALLBACK)) {
      inner = ce;
    } else if (result == CURLE_OPERATION_TIMEDOUT && run_bound) {
      // curl's clock may fire a moment before the run's deadline is seen.
      inner = base::DeadlineExceeded();
    } else {
      std::string text = Curl().easy_strerror(result);
      if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
      inner = base::NewError(text);
    }
    if (x.headers_done && status >= 200) {
      return base::Fail(base::Errorf("reading ovrane response: %w", inner));
    }
    return base::Fail(Unreachable(method, path, inner));
  }
  return Answer{status, std::move(x.body)};
}

base::Result<CreateResponse> Client::CreateCheckout(const base::Context& ctx,
                                                    const CheckoutRequest& req) const {
  if (base::Error verr = req.Validate()) {
    return base::Fail(kpzerr::Wrap(
        "KPZ-CFG-0002", kpzerr::kConfig, "the Ovrane checkout request does not satisfy Ovrane's rules",
        "fix the parameter the message names; Ovrane would refuse this checkout after the target "
        "was provisioned",
        base::Errorf("ovrane checkout request is invalid: %w", verr)));
  }
  std::string body;
  try {
    body = req.ToJSON();
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("encoding ovrane checkout request: %w",
                                   base::NewError("the request cannot be written as JSON")));
  }
  const audit::Logger& log = s_->log;
  log.Info("creating ovrane checkout", {{"transaction_id", req.TransactionID},
                                        {"protocol", req.Protocol},
                                        {"target_host", req.TargetHost},
                                        {"target_port", static_cast<long long>(req.TargetPort)},
                                        {"target_username", req.TargetUsername},
                                        {"expires_at", FormatUnixRFC3339(req.ExpiresAt)}});
  auto answer = Do(ctx, "POST", kTransactionsPath, &body);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200 && answer->status != 201) {
    return base::Fail(ClassifyStatus(answer->status, "creating the checkout", FirstLine(answer->body)));
  }
  auto resp = DecodeCreateResponse(answer->body);
  if (!resp) {
    return base::Fail(base::Errorf("decoding ovrane response: %w (body: %s)", resp.error(),
                                   FirstLine(answer->body)));
  }
  if (resp->TransactionID.empty()) resp->TransactionID = req.TransactionID;
  log.Info("ovrane checkout created",
           {{"transaction_id", resp->TransactionID}, {"status", resp->Status}});
  return resp;
}

base::Error Client::DeleteCheckout(const base::Context& ctx, std::string_view transaction_id) const {
  if (transaction_id.empty()) {
    return base::NewError("cannot delete a ovrane checkout without a transaction id");
  }
  std::string path = std::string(kTransactionsPath) + "/" + PathEscape(transaction_id);
  auto answer = Do(ctx, "DELETE", path, nullptr);
  if (!answer) return answer.error();
  const audit::Logger& log = s_->log;
  std::string id(transaction_id);
  if (answer->status == 404) {
    log.Info("ovrane checkout was already gone", {{"transaction_id", id}});
    return nullptr;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    log.Info("ovrane checkout deleted", {{"transaction_id", id}});
    return nullptr;
  }
  return ClassifyStatus(answer->status, "deleting checkout " + id, FirstLine(answer->body));
}

}  // namespace kpz::ovrane
