/*
 * Sends POSTs through libcurl and hands back each response body as a stream that the caller pulls.
 * A post borrows a lane from the client's pool, ties a Transfer to it and drives curl until the
 * headers are in; the Transfer then moves into the ResponseBody, whose reads drive it further. No
 * background thread exists: curl's callbacks run inside `drive`, on the calling thread, and fill
 * the Transfer's status, headers and buffer. Destroying the Transfer detaches it and gives the
 * lane back, so this must happen before another request can use that lane.
 */
#include "core/llm/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/base/text.h"

namespace vesk::llm {
namespace {

// Limits only the lanes kept for reuse, not the requests in flight: acquire makes a new lane
// whenever none is idle.
constexpr size_t kMaxIdleLanes = 8;
// How long one poll may sleep when nothing happens; curl's own timers (connect and
// exchange time-outs) shorten it, and a cancel or new data ends it at once.
constexpr int kPollMillis = 1000;

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// HTTP's optional white space around header values.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The end also loses CR and LF, because failure_text passes curl's error text through here as
  // well.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Returns the first non-empty value in the order of `names`, or an empty string when there is
// none.
std::string first_env(const std::function<const char*(const char*)>& getenv,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// An idle curl multi handle with its easy handle. The multi owns the connection
// cache, so handing the same lane to the next request reuses its connection. A lane
// is used by one thread at a time.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

}  // namespace

ProxySettings proxy_settings_from_env(const std::function<const char*(const char*)>& getenv) {
  std::function<const char*(const char*)> get = getenv;
  if (!get) get = [](const char* n) { return static_cast<const char*>(std::getenv(n)); };
  ProxySettings p;
  const std::string all = first_env(get, {"all_proxy", "ALL_PROXY"});
  p.http = first_env(get, {"http_proxy", "HTTP_PROXY"});
  // The general proxy is used only when both names for the scheme are unset or empty.
  if (p.http.empty()) p.http = all;
  p.https = first_env(get, {"https_proxy", "HTTPS_PROXY"});
  if (p.https.empty()) p.https = all;
  p.no_proxy = first_env(get, {"no_proxy", "NO_PROXY"});
  return p;
}

// ---- Client internals ----

struct HttpClient::Impl {
  HttpClientOptions options;
  ProxySettings proxies;
  // DNS answers and TLS sessions are shared between lanes; connections are not
  // (libcurl does not support sharing them between threads).
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a thread using the DNS cache does not hold up one
  // using TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;      // guards idle
  std::vector<Lane> idle;  // most recently used last

  // The easy handles go first, since curl refuses to free a share that is still in use. Each
  // Transfer holds a reference to the Impl, so no lane can be out on loan here.
  ~Impl() {
    for (Lane& l : idle) {
      curl_easy_cleanup(l.easy);
      curl_multi_cleanup(l.multi);
    }
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::optional<Lane> acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        // Taking the newest lane gives the best chance that its connection is still open.
        Lane l = idle.back();
        idle.pop_back();
        return l;
      }
    }
    Lane l{curl_multi_init(), curl_easy_init()};
    if (l.multi == nullptr || l.easy == nullptr) {
      // Either handle may have been created without the other, so each is freed on its own.
      if (l.easy != nullptr) curl_easy_cleanup(l.easy);
      if (l.multi != nullptr) curl_multi_cleanup(l.multi);
      return std::nullopt;
    }
    return l;
  }

  // Takes ownership of the lane back. Its easy handle must already be detached from the multi,
  // because the next request adds it again. When the pool is full the handles are freed after the
  // lock is dropped, so closing connections does not block other threads.
  void release(Lane l) {
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdleLanes) {
        idle.push_back(l);
        return;
      }
    }
    curl_easy_cleanup(l.easy);
    curl_multi_cleanup(l.multi);
  }
};

namespace {

// Takes an exclusive lock whatever access curl asks for. share_unlock must compute the same index,
// or the wrong mutex would be released.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* impl = static_cast<HttpClient::Impl*>(user);
  impl->share_locks[static_cast<size_t>(data) % impl->share_locks.size()].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  auto* impl = static_cast<HttpClient::Impl*>(user);
  impl->share_locks[static_cast<size_t>(data) % impl->share_locks.size()].unlock();
}

}  // namespace

// One transfer on a lane: from the post until the body has been read or abandoned.
struct ResponseBody::Transfer {
  // Keeps the pool and the share alive while a body is being read, even if the HttpClient itself
  // is already gone.
  std::shared_ptr<HttpClient::Impl> client;
  Lane lane;
  // True exactly while the easy handle is added to the multi, so that it is removed once and not
  // twice.
  bool attached = false;
  std::shared_ptr<const std::string> upload;  // the bytes curl sends from
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Ends the wait in post; set by on_header, on_body or, failing both, by drive when the transfer
  // completes.
  bool headers_done = false;
  std::string buffer;  // body bytes received and not yet handed out
  // Once set, curl has nothing more to do for this transfer and `result` or `multi_error` tells
  // how it went.
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;  // set when the multi interface itself failed

  Transfer(std::shared_ptr<HttpClient::Impl> c, Lane l) : client(std::move(c)), lane(l) {}
  // Curl holds the address of this object for its callbacks and of errbuf, so it must stay in
  // place. ResponseBody moves only the pointer to it.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The order matters: curl may use the header list while the handle is attached, and after
  // release another thread may take the lane at once.
  ~Transfer() {
    if (attached) curl_multi_remove_handle(lane.multi, lane.easy);
    // Removing an unfinished transfer makes curl close its connection; the lane
    // itself stays usable.
    curl_slist_free_all(header_list);
    client->release(lane);
  }

  bool ok() const { return result == CURLE_OK && multi_error.empty(); }

  // Prefers the most specific text: the multi interface's failure, then curl's detailed message,
  // then the general description of the result code.
  std::string failure_text() const {
    if (!multi_error.empty()) return multi_error;
    if (errbuf[0] != '\0') return std::string(trim_ows(errbuf));
    return curl_easy_strerror(result);
  }

  // Curl calls this once for each header line. Returning anything but the full length would make
  // curl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new header block (after 1xx interim responses).
      t->headers.clear();
      t->status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // For "HTTP/1.1 200 OK" the digits after the first space give 2, 20, 200. Stopping above
        // 999 keeps a long run of digits from overflowing the int.
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
          if (code > 999) break;
        }
        t->status = code;
      }
    } else if (line.empty()) {
      // A blank line after a 1xx block does not count, so post goes on waiting for the final
      // response. With a 103 followed by a 200, the second status line clears the headers of the
      // first. A status that could not be read stays 0 and counts as final.
      if (t->status >= 200 || t->status == 0) t->headers_done = true;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon only, so a value such as a URL keeps its own colons. A line
      // without a colon is dropped.
      t->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                              std::string(trim_ows(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Body bytes prove that the headers are over, even if no closing blank line was recognised.
    t->headers_done = true;
    t->buffer.append(data, size * n);
    return size * n;
  }

  // Runs the transfer until `ready()` holds, it has finished or `deadline` (if given)
  // has passed; false when `cancel` (if given) fired first. A cancel wakes the poll at
  // once.
  template <class Ready>
  bool drive(const CancelToken* cancel, Ready ready,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    // Registered before the first check below: a cancel that falls between the check and the poll
    // leaves a wakeup pending, and the poll then returns at once. curl_multi_wakeup is the multi
    // call made for use from another thread.
    CancelRegistration wake;
    if (cancel != nullptr) {
      CURLM* multi = lane.multi;
      wake = cancel->on_cancel([multi] { curl_multi_wakeup(multi); });
    }
    for (;;) {
      if (cancel != nullptr && cancel->is_cancelled()) return false;
      int running = 0;
      CURLMcode mc = curl_multi_perform(lane.multi, &running);
      // Returns true, as a normal finish does, since false is kept for a cancel; callers find the
      // failure through ok().
      if (mc != CURLM_OK) return fail_multi(mc);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane.easy) {
          finished = true;
          // Copied here because the message is no longer valid once the handle is removed.
          result = msg->data.result;
        }
      }
      if (finished) {
        // Detaching a completed transfer leaves its connection in the multi's cache, ready for the
        // lane's next request.
        curl_multi_remove_handle(lane.multi, lane.easy);
        attached = false;
        // A transfer that succeeded without a recognised end of headers takes its status from
        // curl, so post still gets a response.
        if (ok() && !headers_done) {
          long code = 0;
          curl_easy_getinfo(lane.easy, CURLINFO_RESPONSE_CODE, &code);
          status = static_cast<int>(code);
          headers_done = true;
        }
        return true;
      }
      // Tested after curl has run and before any sleep, so data that is already there is handed
      // over without waiting.
      if (ready()) return true;
      int wait_ms = kPollMillis;
      if (deadline) {
        // Rounding up matters: 0.4 ms left becomes a wait of 1 ms, where truncation would give 0
        // and report the deadline early. With 2500 ms left the poll sleeps 1000 ms at most and the
        // loop comes round again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        wait_ms = static_cast<int>(std::min<int64_t>(left.count(), kPollMillis));
      }
      mc = curl_multi_poll(lane.multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return fail_multi(mc);
    }
  }

  bool fail_multi(CURLMcode mc) {
    multi_error = curl_multi_strerror(mc);
    finished = true;
    if (attached) {
      curl_multi_remove_handle(lane.multi, lane.easy);
      attached = false;
    }
    return true;
  }
};

// ---- ResponseBody ----

ResponseBody::ResponseBody() noexcept = default;
ResponseBody::ResponseBody(std::unique_ptr<Transfer> transfer) noexcept
    : transfer_(std::move(transfer)) {}
ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;
ResponseBody::~ResponseBody() = default;

Result<std::optional<std::string>> ResponseBody::next_chunk(
    const CancelToken& cancel, std::optional<std::chrono::milliseconds> idle) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fixed once per call, so it bounds the whole wait and not each poll. An idle time of 0 runs
  // curl once without sleeping.
  if (idle) deadline = std::chrono::steady_clock::now() + *idle;
  while (transfer_) {
    Transfer& t = *transfer_;
    // Looked at before `finished`, so bytes that came ahead of a failure are not lost. If "abc"
    // arrives and the connection then drops, one call returns "abc", the next the error, and later
    // ones nullopt.
    if (!t.buffer.empty()) {
      std::string out;
      out.swap(t.buffer);
      return out;
    }
    if (t.finished) {
      const bool ok = t.ok();
      // Copied before the reset, which destroys the Transfer that `t` refers to.
      std::string why = ok ? std::string() : t.failure_text();
      transfer_.reset();  // back to the pool
      if (!ok) return failf("error reading response body: {}", why);
      break;
    }
    // A cancel leaves the transfer in place; it is abandoned when the body is destroyed.
    if (cancel.is_cancelled() || !t.drive(&cancel, [&t] { return !t.buffer.empty(); }, deadline)) {
      return fail(ErrorKind::Cancelled, "request cancelled");
    }
    // An empty string means stalled, while nullopt means ended. If the transfer finished or bytes
    // came just at the deadline, the loop goes round and reports that instead.
    if (t.buffer.empty() && !t.finished && deadline &&
        std::chrono::steady_clock::now() >= *deadline) {
      return std::optional<std::string>(std::string());
    }
  }
  return std::optional<std::string>();
}

Result<std::string> ResponseBody::read_to_end() {
  std::string out;
  if (!transfer_) return out;
  Transfer& t = *transfer_;
  while (!t.finished) t.drive(nullptr, [] { return false; });
  // Starts with whatever next_chunk has not yet handed out; pieces already returned are not
  // repeated.
  out.swap(t.buffer);
  const bool ok = t.ok();
  std::string why = ok ? std::string() : t.failure_text();
  transfer_.reset();
  if (!ok) return failf("error reading response body: {}", why);
  return out;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The view points into this response's headers and is valid only while they are alive and
    // unchanged.
    if (ascii_iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  return create(std::move(options), proxy_settings_from_env());
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options,
                                                       ProxySettings proxies) {
  // libcurl's global set-up, once per process before its first handle.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The result is remembered, so after a failed set-up every later create fails too.
  if (initialised != CURLE_OK) return fail("cannot initialise the HTTP client");
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->proxies = std::move(proxies);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return fail("cannot initialise the HTTP client");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // A plain pointer suffices because the Impl frees the share in its own destructor.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::post(const HttpRequest& request, const CancelToken& cancel) {
  auto failure = [](std::string text) { return failf("error sending request: {}", text); };
  if (cancel.is_cancelled()) return fail(ErrorKind::Cancelled, "request cancelled");
  // Checked before a lane is taken. The explicit lengths are needed because a plain literal would
  // end at the NUL. A name may not hold a colon either, as it would shift the split between name
  // and value.
  for (const auto& [name, value] : request.headers) {
    // A line break in a value would smuggle further headers into the request.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos) {
      return failure(fmt::format("invalid value for header {}", name));
    }
  }

  std::optional<Lane> lane = impl_->acquire();
  if (!lane) return failure("cannot create a transfer handle");
  // From here the Transfer owns the lane, so every early return below gives it back.
  auto t = std::make_unique<ResponseBody::Transfer>(impl_, *lane);
  t->upload = request.body ? request.body : std::make_shared<const std::string>();
  for (const auto& [name, value] : request.headers) {
    t->header_list = curl_slist_append(t->header_list, fmt::format("{}: {}", name, value).c_str());
  }
  // Without this curl would wait for a "100 Continue" before sending a large body.
  t->header_list = curl_slist_append(t->header_list, "Expect:");

  const HttpClientOptions& o = impl_->options;
  std::string_view url = request.url;
  const bool https = url.size() >= 8 && ascii_iequal(url.substr(0, 8), "https://");
  const std::string& proxy = https ? impl_->proxies.https : impl_->proxies.http;

  CURL* e = t->lane.easy;
  // A reused handle still carries the previous request's options, including pointers to its
  // Transfer. The reset drops them but keeps the lane's connections.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps curl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // Curl does not copy these bytes; `upload` keeps them alive. The explicit size lets the body
  // contain NUL bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->upload->data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload->size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // The clock also runs between calls to next_chunk, so a slow reader uses up the same allowance.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.exchange_timeout.count()));
  // An explicit (possibly empty) proxy keeps curl from consulting the environment
  // itself, so the client's settings are the ones read when it was built.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, impl_->proxies.no_proxy.c_str());
  // Otherwise a proxy's reply to CONNECT would reach on_header, and its 200 would end the wait
  // before the server had answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ResponseBody::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ResponseBody::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (CURLMcode mc = curl_multi_add_handle(t->lane.multi, e); mc != CURLM_OK) {
    return failure(curl_multi_strerror(mc));
  }
  t->attached = true;

  ResponseBody::Transfer& tr = *t;
  if (!tr.drive(&cancel, [&tr] { return tr.headers_done; })) {
    return fail(ErrorKind::Cancelled, "request cancelled");
  }
  // A transfer that fails before its headers is an error of the send. One that fails after them
  // still yields a response, and reading its body reports the error.
  if (!tr.headers_done) return failure(tr.failure_text());
  HttpResponse response;
  response.status = tr.status;
  // `tr` stays valid when the pointer moves into the body, because the Transfer itself does not
  // move.
  response.headers = std::move(tr.headers);
  response.body = ResponseBody(std::move(t));
  return response;
}

}  // namespace vesk::llm
