#include "s3/http.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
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

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::size_t read_offset = 0;
  Clock::time_point last_progress;
  bool reserved = false;
  // A 200 to a windowed GET: the body is cut to the window (Request::window).
  bool windowed = false;
  std::uint64_t body_seen = 0;  // body bytes received so far, kept or not
  bool window_full = false;     // the window is in; the transfer was stopped on purpose
  char errbuf[CURL_ERROR_SIZE] = {};
};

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
        if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.window_full)) {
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

  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->last_progress = Clock::now();
    std::string& body = t->out.response.body;
    if (!t->reserved) {
      t->reserved = true;
      if (t->req.window) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->windowed = status == 200;
      }
      curl_off_t cl = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      std::uint64_t expected = cl > 0 ? static_cast<std::uint64_t>(cl) : 0;
      if (t->windowed) {
        const Request::Window& w = *t->req.window;
        expected = expected > w.offset ? expected - w.offset : 0;
        if (w.length) expected = std::min(expected, *w.length);
      }
      if (expected > 0 && expected < (std::uint64_t(1) << 36)) body.reserve(static_cast<size_t>(expected));
    }
    if (!t->windowed) {
      body.append(data, len);
      return len;
    }
    const Request::Window& w = *t->req.window;
    const std::uint64_t begin = t->body_seen;
    const std::uint64_t end = begin + len;
    t->body_seen = end;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t want_end = !w.length ? max : *w.length > max - w.offset ? max : w.offset + *w.length;
    const std::uint64_t from = std::max(begin, w.offset);
    const std::uint64_t to = std::min(end, want_end);
    if (from < to) body.append(data + (from - begin), static_cast<size_t>(to - from));
    if (end > want_end) {
      // The rest of the object is not wanted: refusing these bytes stops the
      // transfer (and drops the connection); the engine takes that for success.
      t->window_full = true;
      return 0;
    }
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->last_progress = Clock::now();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after "100 Continue", say): earlier headers were not the answer's.
      t->out.response.headers.clear();
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->out.response.headers.emplace_back(std::move(name), std::string(value));
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->last_progress = Clock::now();
    if (!t->req.body) return 0;
    const std::string& body = *t->req.body;
    size_t len = std::min(size * n, body.size() - t->read_offset);
    std::memcpy(buf, body.data() + t->read_offset, len);
    t->read_offset += len;
    return len;
  }

  // libcurl rewinds when it sends the body again on a fresh connection.
  static int on_seek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    size_t size = t->req.body ? t->req.body->size() : 0;
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > size) return CURL_SEEKFUNC_FAIL;
    t->read_offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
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
