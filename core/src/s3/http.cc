#include "s3/http.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace wexa::s3::http {

const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// One request on its way through the engine. Created by the awaiting
// coroutine; from submit() until completion only the engine thread touches
// it, apart from `cancel_requested`.
struct Transfer {
  Request req;
  Outcome out;
  std::unique_ptr<detail::Completion> completion;
  std::atomic<bool> cancel_requested{false};

  // Why a callback ended the transfer, when one did.
  enum class Stop {
    None,
    WindowFull,  // the window is in: a success
    Refused,     // Request::accept said no: a success, out.refused set
    Failed,      // out.failure and out.error say why
  };

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::size_t read_offset = 0;
  Clock::time_point last_progress;
  long head_status = 0;   // of the answer whose headers are arriving
  bool head_done = false;  // the final answer's headers are in, and its body planned
  // A 200 to a windowed GET: the body is cut to the window (Request::window).
  bool windowed = false;
  std::optional<std::uint64_t> limit;  // the most body bytes kept otherwise; none: no bound
  std::uint64_t body_seen = 0;  // body bytes received so far, kept or not
  Stop stop = Stop::None;
  char errbuf[CURL_ERROR_SIZE] = {};
};

std::optional<std::uint64_t> parse_length(const std::string* v) {
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Plenty of idle connections kept for reuse; the default shrinks with the
    // number of handles currently added, which is small between bursts.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
    std::thread t([this] { run(); });
    pthread_setname_np(t.native_handle(), "wexa-io");
    t.detach();
  }

  // Any thread.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Any thread; the transfer may already be done.
  void cancel(std::weak_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    std::vector<std::shared_ptr<Transfer>> incoming;
    std::vector<std::weak_ptr<Transfer>> cancels;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        incoming.swap(incoming_);
        cancels.swap(cancels_);
      }
      for (auto& t : incoming) start(std::move(t));
      incoming.clear();
      for (auto& w : cancels) {
        std::shared_ptr<Transfer> t = w.lock();
        if (t && t->easy) finish(t->easy, asio::error::operation_aborted);
      }
      cancels.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        Transfer& t = *it->second;
        const bool stopped_well = t.stop == Transfer::Stop::WindowFull || t.stop == Transfer::Stop::Refused;
        if (t.stop == Transfer::Stop::Failed) {
          // out.failure and out.error were set by the callback that stopped it.
        } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && stopped_well)) {
          long status = 0;
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
          t.out.response.status = status;
        } else {
          t.out.failure = rc == CURLE_OPERATION_TIMEDOUT ? Failure::Timeout : Failure::Transport;
          t.out.error = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
          t.out.error += " (curl " + std::to_string(static_cast<int>(rc)) + ")";
        }
        finish(easy, {});
      }
      int wait_ms = check_stalls();
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Aborts transfers that moved no byte for their io_timeout; returns how long
  // the loop may sleep before the next one could stall.
  int check_stalls() {
    Clock::time_point now = Clock::now();
    Clock::duration next = std::chrono::seconds(30);
    std::vector<CURL*> stalled;
    for (auto& [easy, t] : active_) {
      if (t->req.io_timeout.count() <= 0) continue;
      Clock::time_point deadline = t->last_progress + t->req.io_timeout;
      if (deadline <= now) {
        stalled.push_back(easy);
      } else {
        next = std::min<Clock::duration>(next, deadline - now);
      }
    }
    for (CURL* easy : stalled) {
      Transfer& t = *active_[easy];
      t.out.failure = Failure::Stalled;
      t.out.error = "no data moved for " + std::to_string(t.req.io_timeout.count()) +
                    " ms: I/O timed out";
      finish(easy, {});
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next).count() + 1;
    return static_cast<int>(std::clamp<long long>(ms, 1, 30000));
  }

  void start(std::shared_ptr<Transfer> t) {
    if (t->cancel_requested.load()) {
      complete(*t, asio::error::operation_aborted);
      return;
    }
    CURL* e;
    if (!free_.empty()) {
      e = free_.back();
      free_.pop_back();
      curl_easy_reset(e);
    } else {
      e = curl_easy_init();
    }
    t->easy = e;
    t->last_progress = Clock::now();
    const Request& r = t->req;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // A proxy's answer to CONNECT is not the server's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));

    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "PUT" || r.method == "POST") {
      curl_off_t size = r.body ? static_cast<curl_off_t>(r.body->size()) : 0;
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      if (r.method == "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "POST");
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& [k, v] : r.headers) {
      std::string line = k + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
    // No "Expect: 100-continue" round trip before bodies.
    list = curl_slist_append(list, "Expect:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    curl_multi_add_handle(multi_, e);
    active_.emplace(e, std::move(t));
  }

  // Removes the handle and hands the transfer back to its coroutine.
  void finish(CURL* easy, std::error_code ec) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    t->easy = nullptr;
    if (free_.size() < 64) {
      free_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
    complete(*t, ec);
  }

  static void complete(Transfer& t, std::error_code ec) {
    std::unique_ptr<detail::Completion> c = std::move(t.completion);
    if (c) c->post(ec);
  }

  // Ends the transfer from inside a callback with `failure`; what was kept
  // of the body goes at once.
  static void fail(Transfer& t, Failure failure, std::string_view error, std::string_view detail = {}) noexcept {
    t.stop = Transfer::Stop::Failed;
    t.out.failure = failure;
    std::string().swap(t.out.response.body);
    try {
      t.out.error.assign(error);
      t.out.error.append(detail);
    } catch (...) {
      // The failure itself says enough.
    }
  }

  // REQUIRES: inside a catch block.
  static void fail_internal(Transfer& t, std::string_view where) noexcept {
    const char* what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    fail(t, Failure::Internal, where, what);
  }

  static void fail_too_large(Transfer& t) {
    t.out.response.status = t.head_status;
    std::string text = "the body of the answer is over the " + std::to_string(*t.limit) +
                       " bytes that this request takes";
    fail(t, Failure::TooLarge, text);
  }

  // Plans the body of the final answer once its headers are in: its bound,
  // and a reservation no larger than that bound. False ends the transfer.
  static bool begin_body(Transfer& t) {
    t.head_done = true;
    const Request& r = t.req;
    if (r.method == "HEAD") return true;
    Response& head = t.out.response;
    head.status = t.head_status;
    const bool success = t.head_status >= 200 && t.head_status < 300;
    if (success && r.accept && !r.accept(head)) {
      t.out.refused = true;
      t.stop = Transfer::Stop::Refused;
      return false;
    }
    std::optional<std::uint64_t> announced = parse_length(head.header("content-length"));
    if (r.window && t.head_status == 200) {
      // Cut to the window as the bytes pass, so the window itself is the bound.
      t.windowed = true;
      t.limit = std::nullopt;
      const Request::Window& w = *r.window;
      if (announced) {
        announced = *announced > w.offset ? *announced - w.offset : 0;
        if (w.length) announced = std::min(*announced, *w.length);
      }
    } else if (!success) {
      t.limit = DOCUMENT_LIMIT;
    } else if (r.window) {
      t.limit = r.window->length;
    } else {
      t.limit = r.body_limit;
    }
    if (t.limit && announced && *announced > *t.limit) {
      fail_too_large(t);
      return false;
    }
    // A body without a bound grows as its bytes arrive; an announcement alone
    // never costs more than a document.
    const std::uint64_t reserve = std::min(announced.value_or(0), t.limit.value_or(DOCUMENT_LIMIT));
    if (reserve > 0) head.body.reserve(static_cast<std::size_t>(reserve));
    return true;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* p) noexcept {
    auto* t = static_cast<Transfer*>(p);
    try {
      return take_body(*t, data, size * n);
    } catch (...) {
      fail_internal(*t, "taking the body: ");
      return 0;
    }
  }

  static size_t take_body(Transfer& t, char* data, size_t len) {
    t.last_progress = Clock::now();
    if (!t.head_done) {
      // Every answer ends its headers before its body; should one not, its
      // status still decides.
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.head_status);
      if (!begin_body(t)) return 0;
    }
    std::string& body = t.out.response.body;
    if (!t.windowed) {
      if (t.limit && len > *t.limit - body.size()) {
        fail_too_large(t);
        return 0;
      }
      body.append(data, len);
      return len;
    }
    const Request::Window& w = *t.req.window;
    const std::uint64_t begin = t.body_seen;
    const std::uint64_t end = begin + len;
    t.body_seen = end;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t want_end = !w.length ? max : *w.length > max - w.offset ? max : w.offset + *w.length;
    const std::uint64_t from = std::max(begin, w.offset);
    const std::uint64_t to = std::min(end, want_end);
    if (from < to) body.append(data + (from - begin), static_cast<size_t>(to - from));
    if (end > want_end) {
      // The rest of the object is not wanted: refusing these bytes stops the
      // transfer (and drops the connection); the engine takes that for success.
      t.stop = Transfer::Stop::WindowFull;
      return 0;
    }
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* p) noexcept {
    auto* t = static_cast<Transfer*>(p);
    const size_t len = size * n;
    try {
      return take_header(*t, std::string_view(data, len)) ? len : 0;
    } catch (...) {
      fail_internal(*t, "taking the headers: ");
      return 0;
    }
  }

  // False ends the transfer.
  static bool take_header(Transfer& t, std::string_view line) {
    t.last_progress = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after "100 Continue", say): earlier headers were not the answer's.
      t.out.response.headers.clear();
      t.head_done = false;
      t.head_status = 0;
      std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        long status = 0;
        std::from_chars(code.data(), code.data() + code.size(), status);
        t.head_status = status;
      }
      return true;
    }
    if (line.empty()) {
      // The end of a header block; an informational one is followed by another.
      if (!t.head_done && t.head_status >= 200) return begin_body(t);
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.out.response.headers.emplace_back(std::move(name), std::string(value));
    return true;
  }

  // Neither of the two below can throw today; the guards keep it that way for
  // whatever they may come to call.
  static size_t on_read(char* buf, size_t size, size_t n, void* p) noexcept {
    auto* t = static_cast<Transfer*>(p);
    try {
      t->last_progress = Clock::now();
      if (!t->req.body) return 0;
      const std::string& body = *t->req.body;
      size_t len = std::min(size * n, body.size() - t->read_offset);
      std::memcpy(buf, body.data() + t->read_offset, len);
      t->read_offset += len;
      return len;
    } catch (...) {
      fail_internal(*t, "sending the body: ");
      return CURL_READFUNC_ABORT;
    }
  }

  // libcurl rewinds when it sends the body again on a fresh connection.
  static int on_seek(void* p, curl_off_t offset, int origin) noexcept {
    auto* t = static_cast<Transfer*>(p);
    try {
      size_t size = t->req.body ? t->req.body->size() : 0;
      if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > size) return CURL_SEEKFUNC_FAIL;
      t->read_offset = static_cast<size_t>(offset);
      return CURL_SEEKFUNC_OK;
    } catch (...) {
      fail_internal(*t, "rewinding the body: ");
      return CURL_SEEKFUNC_FAIL;
    }
  }

  CURLM* multi_ = nullptr;  // used by the engine thread only; curl_multi_wakeup from any
  std::mutex mu_;           // guards the two queues below, nothing else
  std::vector<std::shared_ptr<Transfer>> incoming_;  // GUARDED_BY(mu_)
  std::vector<std::weak_ptr<Transfer>> cancels_;     // GUARDED_BY(mu_)
  // Engine thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> free_;
};

// Never destroyed: the engine thread runs until the process ends.
Engine& engine() {
  static Engine* e = new Engine();
  return *e;
}

struct CancelTransfer {
  std::weak_ptr<Transfer> t;
  void operator()(asio::cancellation_type) {
    std::shared_ptr<Transfer> tr = t.lock();
    if (!tr) return;
    tr->cancel_requested.store(true);
    engine().cancel(tr);
  }
};

template <class Token>
auto async_perform(std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        t->completion = detail::make_completion(std::move(handler));
        // Installed before the engine sees the transfer, so no signal is lost;
        // the engine checks cancel_requested when it starts a transfer.
        if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{t});
        engine().submit(std::move(t));
      },
      token, std::move(t));
}

}  // namespace

awaitable<Outcome> perform(Request req) {
  auto t = std::make_shared<Transfer>();
  t->req = std::move(req);
  co_await async_perform(t, asio::use_awaitable);
  co_return std::move(t->out);
}

}  // namespace wexa::s3::http
