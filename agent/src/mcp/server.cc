// The reader splits the input into lines and reads each. Once the handshake
// is done, it starts each tools/list and tools/call as a task of its own at
// once, so a slow handler never holds up the lines behind it. Every other
// line goes to the service, one task on RUNTIME that takes them in order, a
// batch at a time, from the inbox: before the handshake it answers each line
// itself; after it, what needs no handler (ping, initialize, errors) is
// answered in the batch, and a batch's own answers go out in one write.
//
// The reader is a task on RUNTIME when the input is a pipe or a socket, so a
// call starts on the worker that its line woke; anything else (a regular
// file, which epoll refuses, or a terminal, which must not be left
// non-blocking) is read by a thread of its own.
//
// Ending: the service task is woken through the inbox when a write fails, and
// through `drain_` (a timer touched only on its strand) when the last running
// request ends while it drains. Whatever ends the service, `ended_` is set
// under the output lock first, so a request that finishes later writes
// nothing, and no line is ever cut short.
//
// The reader owns a duplicate of the input descriptor, a share of the inbox
// and a weak reference to the service, nothing else. It may stay waiting for
// input after the service has ended (the client keeps its end open); the
// thread is detached and the task is never joined, so the process exits over
// either. The reader on RUNTIME leaves the input's O_NONBLOCK as it found it
// when it stops; one still waiting when the process ends cannot, so the
// caller puts the flag back before it exits.
#include "wexa/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/message.h"
#include "wexa/error.h"
#include "wexa/runtime.h"

namespace wexa::mcp {
namespace {

using nlohmann::json;
using detail::Message;

// Lines, or bytes of them, waiting for the service task before the reader
// stops reading, so a flooding client is held back by the pipe.
constexpr std::size_t LINE_BACKLOG = 4096;
constexpr std::size_t BACKLOG_BYTES = 16 << 20;
constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string errno_text() { return std::strerror(errno); }

// Writes all of `text`, waiting out a non-blocking descriptor. False on error.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

// Reads into `buf`, waiting out a non-blocking descriptor. 0 at the end of
// input; throws wexa::Error when the read fails.
std::size_t read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    throw Error(os_message(errno));
  }
}

// One input line, or the mark of a line past the cap (its bytes dropped).
struct Input {
  bool too_long = false;
  std::string text;  // without its "\n"
};

// Splits the input into lines of at most `max_line_bytes`. A longer line is
// reported once and its bytes are dropped as they come, up to its "\n".
// A line that spans reads is kept as the pieces read and joined once whole,
// so a line refused at the cap has cost at most the cap, with no copies.
// A final "\r" is dropped with the "\n" when the line is read, so it does
// not count against the cap either.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  void feed(std::string_view chunk, std::vector<Input>& out) {
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
      } else if (pieces_.empty() && within_cap(piece.size(), piece.empty() ? '\0' : piece.back())) {
        out.push_back(Input{false, std::string(piece)});
      } else if (append(piece, out)) {
        end_line(out);
      } else {
        skipping_ = false;
      }
    }
    if (!skipping_ && !chunk.empty()) append(chunk, out);
  }

  // At the end of input: a last line without its "\n" still counts.
  void finish(std::vector<Input>& out) {
    if (!skipping_ && !pieces_.empty()) end_line(out);
  }

 private:
  bool within_cap(std::size_t size, char last) const { return size <= max_ || (size == max_ + 1 && last == '\r'); }

  // Adds to the line being read; false (and the line reported, its bytes
  // freed) once it passes the cap and its final "\r".
  bool append(std::string_view piece, std::vector<Input>& out) {
    if (piece.size() > max_ + 1 - size_) {
      drop(out);
      skipping_ = true;
      return false;
    }
    if (!piece.empty()) last_ = piece.back();
    pieces_.emplace_back(piece);
    size_ += piece.size();
    return true;
  }

  // The line being read is whole.
  void end_line(std::vector<Input>& out) {
    if (within_cap(size_, last_)) out.push_back(Input{false, take()});
    else drop(out);
  }

  void drop(std::vector<Input>& out) {
    pieces_ = std::vector<std::string>();
    size_ = 0;
    out.push_back(Input{true, {}});
  }

  std::string take() {
    std::string line;
    if (pieces_.size() == 1) {
      line = std::move(pieces_.front());
    } else {
      line.reserve(size_);
      for (const std::string& piece : pieces_) line += piece;
    }
    pieces_ = std::vector<std::string>();
    size_ = 0;
    return line;
  }

  const std::size_t max_;
  std::vector<std::string> pieces_;  // the line so far, as read
  std::size_t size_ = 0;             // bytes in pieces_
  char last_ = '\0';                 // the last byte in pieces_, when size_ > 0
  bool skipping_ = false;  // inside a line past the cap, which was reported
};

// One input line as the reader read it: its message (a line past the
// cap was never kept) and the bytes it came in.
struct Line {
  Message message;
  std::size_t bytes = 0;
};

Line line_of(const Input& input) {
  return Line{input.too_long ? detail::too_long() : detail::read_message(input.text), input.text.size()};
}

// Where the reader leaves lines for the service task, and where a
// wake for the service task is left. Shared by both; any thread.
class Inbox {
 public:
  struct Batch {
    std::vector<Line> lines;
    bool ended = false;  // the input has ended (or failed) after these lines
    std::optional<Error> failure;  // why the input failed, when it did
  };

  // Reader thread: adds lines, first waiting while the backlog is full. False once
  // the service has gone.
  bool put(std::vector<Line>& lines) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return gone_ || (waiting_.size() < LINE_BACKLOG && waiting_bytes_ < BACKLOG_BYTES); });
    if (gone_) return false;
    add(lines, lock);
    return true;
  }

  enum class Offer { Taken, Full, Gone };

  // Reader on the runtime: put() without waiting; Full leaves `lines` as
  // they are.
  Offer offer(std::vector<Line>& lines) {
    std::unique_lock lock(mu_);
    if (gone_) return Offer::Gone;
    if (waiting_.size() >= LINE_BACKLOG || waiting_bytes_ >= BACKLOG_BYTES) return Offer::Full;
    add(lines, lock);
    return Offer::Taken;
  }

  // Reader: nothing more will come; `failure` says why, when it is no end.
  void finish(std::optional<Error> failure) {
    std::unique_lock lock(mu_);
    ended_ = true;
    failure_ = std::move(failure);
    notify(lock);
  }

  // Wakes the service task at its next take. Any thread.
  void wake() {
    std::unique_lock lock(mu_);
    woken_ = true;
    notify(lock);
  }

  // The service has ended: the reader stops at its next batch.
  void leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
    room_.notify_all();
  }

  // Service task: the lines so far, once there are any, the input has ended,
  // or a wake came. One taker at a time.
  awaitable<Batch> take() {
    std::optional<Batch> ready = try_take();
    while (!ready) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
          [this](auto handler) { park(std::move(handler)); }, asio::use_awaitable);
      ready = try_take();
    }
    co_return std::move(*ready);
  }

 private:
  // REQUIRES: `lock` holds mu_; releases it.
  void add(std::vector<Line>& lines, std::unique_lock<std::mutex>& lock) {
    for (const Line& line : lines) waiting_bytes_ += line.bytes;
    if (waiting_.empty()) waiting_.swap(lines);
    else std::move(lines.begin(), lines.end(), std::back_inserter(waiting_));
    lines.clear();
    notify(lock);
  }

  // REQUIRES: `lock` holds mu_. Resumes a parked taker; outside the lock.
  void notify(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<wexa::detail::Completion> w = std::move(taker_);
    lock.unlock();
    if (w) w->post({});
  }

  template <class Handler>
  void park(Handler handler) {
    std::unique_lock lock(mu_);
    if (!waiting_.empty() || ended_ || woken_) {
      lock.unlock();
      wexa::detail::make_completion(std::move(handler))->post({});
      return;
    }
    taker_ = wexa::detail::make_completion(std::move(handler));
  }

  std::optional<Batch> try_take() {
    std::lock_guard lock(mu_);
    if (waiting_.empty() && !ended_ && !woken_) return std::nullopt;
    Batch b;
    b.lines.swap(waiting_);
    waiting_bytes_ = 0;
    woken_ = false;
    b.ended = ended_;
    if (ended_) b.failure = std::move(failure_);
    failure_.reset();
    room_.notify_one();
    return b;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable room_;  // notified when the backlog shrinks or the service leaves
  std::vector<Line> waiting_;
  std::size_t waiting_bytes_ = 0;
  bool ended_ = false;
  std::optional<Error> failure_;
  bool woken_ = false;
  bool gone_ = false;
  std::unique_ptr<wexa::detail::Completion> taker_;  // the parked take(), if any
};

// Starts a request that needs no answer from the service task; false leaves
// the line to it. Called by the reader.
using Starter = std::function<bool(Message&)>;

// What both readers do with the bytes they read: split them into lines and
// read each. A request that `start` takes runs at once; the other lines of a
// chunk go to the service task together.
class LineReader {
 public:
  LineReader(std::size_t max_line_bytes, Starter start) : splitter_(max_line_bytes), start_(std::move(start)) {}

  // The lines of a chunk; then the lines for the service task, if any.
  std::vector<Line>& feed(std::string_view chunk) {
    splitter_.feed(chunk, inputs_);
    return read_inputs();
  }
  // At the end of input.
  std::vector<Line>& finish() {
    splitter_.finish(inputs_);
    return read_inputs();
  }

 private:
  std::vector<Line>& read_inputs() {
    for (const Input& input : inputs_) {
      Line line = line_of(input);
      if (!start_(line.message)) lines_.push_back(std::move(line));
    }
    inputs_.clear();
    return lines_;
  }

  LineSplitter splitter_;
  const Starter start_;
  std::vector<Input> inputs_;
  std::vector<Line> lines_;  // handed to the inbox, which empties it
};

// The reader thread, for an input the runtime cannot wait on (a regular
// file, a terminal). Stops at the end of input, at a read failure (which it
// hands on), or once the service is gone.
void read_lines(int fd, std::shared_ptr<Inbox> inbox, std::size_t max_line_bytes, Starter start) {
  std::optional<Error> failure;
  try {
    std::vector<char> buf(READ_CHUNK);
    LineReader reader(max_line_bytes, std::move(start));
    for (;;) {
      std::size_t n = read_some(fd, buf.data(), buf.size());
      if (n == 0) {
        std::vector<Line>& lines = reader.finish();
        if (!lines.empty()) inbox->put(lines);
        break;
      }
      std::vector<Line>& lines = reader.feed(std::string_view(buf.data(), n));
      if (!lines.empty() && !inbox->put(lines)) break;
    }
  } catch (const std::exception& e) {
    failure = as_error(e).context("reading the MCP input");
  }
  inbox->finish(std::move(failure));
  ::close(fd);
}

// The reader as a task on the runtime, for a pipe or a socket: a request is
// started on the worker that the input woke, with no hand-off to another
// thread. Ends as read_lines() does; a full backlog is waited out in short
// sleeps. The runtime reads the input non-blocking, and its open file is
// shared with the process that gave it to us, so O_NONBLOCK is put back as
// it was given once reading ends.
awaitable<void> read_waitable(std::shared_ptr<asio::posix::stream_descriptor> in, bool given_non_blocking,
                              std::shared_ptr<Inbox> inbox, std::size_t max_line_bytes, Starter start) {
  std::optional<Error> failure;
  try {
    std::vector<char> buf(READ_CHUNK);
    LineReader reader(max_line_bytes, std::move(start));
    auto hand_on = [&](std::vector<Line>& lines) -> awaitable<bool> {
      while (!lines.empty()) {
        Inbox::Offer offer = inbox->offer(lines);
        if (offer == Inbox::Offer::Gone) co_return false;
        if (offer == Inbox::Offer::Full) co_await sleep_for(std::chrono::milliseconds(1));
      }
      co_return true;
    };
    for (;;) {
      auto [ec, n] = co_await in->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        co_await hand_on(reader.finish());
        break;
      }
      if (ec) throw Error(os_message(ec.value()));
      if (!co_await hand_on(reader.feed(std::string_view(buf.data(), n)))) break;
    }
  } catch (const std::exception& e) {
    failure = as_error(e).context("reading the MCP input");
  }
  // Before the service can learn of the end, which may end the process.
  set_non_blocking(in->native_handle(), given_non_blocking);
  inbox->finish(std::move(failure));
}

std::string settle_version(const json& requested) {
  for (const char* v : SUPPORTED_PROTOCOL_VERSIONS) {
    if (requested == v) return v;
  }
  return LATEST_PROTOCOL_VERSION;
}

RpcError invalid_params() { return RpcError{detail::INVALID_PARAMS, "invalid params"}; }

bool has_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(Handler handler, int output_fd, std::chrono::milliseconds grace, std::shared_ptr<Inbox> inbox)
      : handler_(std::move(handler)), output_fd_(output_fd), grace_(grace), inbox_(std::move(inbox)) {}

  // The service task. It holds `svc` for its whole run.
  static awaitable<QuitReason> run(std::shared_ptr<Service> svc, OneshotSender<std::optional<Error>> handshake);

  // Reader: starts a tools/list or tools/call at once, once the
  // handshake is done and while the service runs, sparing it a hand-off
  // through the service task. False leaves the line to the service task.
  bool start_directly(Message& m);

 private:
  struct RequestGuard {
    std::shared_ptr<Service> svc;
    ~RequestGuard() { svc->request_ended(); }
  };

  awaitable<QuitReason> run_loop(OneshotSender<std::optional<Error>> handshake);
  static awaitable<void> serve_request(std::shared_ptr<Service> svc, Message m);
  awaitable<CallAnswer> answer(Message m);
  json initialize(const json& params);
  // Answers an initialize into `out`; true when it succeeded.
  bool initialize_line(const Message& m, std::string& out);
  // Before the handshake: answers the line into `out`; true once an
  // initialize has been answered.
  bool handshake_line(Message& m, std::string& out);
  // After it: answers the line into `out`, or starts its task.
  void handle_line(Message& m, std::string& out);
  bool has_handler(const Message& m) const;
  // Starts the request's task; the caller has counted it in `running_`.
  void start(Message& m);

  void write(const std::string& lines);
  bool output_failed();
  void end_output();
  void request_ended();
  // Wakes the service task wherever it waits. Any thread.
  void wake();

  const Handler handler_;
  const int output_fd_;
  const std::chrono::milliseconds grace_;
  const std::shared_ptr<Inbox> inbox_;
  // Set by the service task before it reads its first line, so before any
  // other thread can call wake(); constant after that.
  asio::any_io_executor strand_;
  std::optional<asio::steady_timer> drain_;  // touched only on strand_

  std::mutex out_mu_;  // guards the output descriptor and the two flags below
  bool ended_ = false;          // GUARDED_BY(out_mu_): nothing more is written
  bool output_failed_ = false;  // GUARDED_BY(out_mu_)

  std::mutex run_mu_;  // guards the four fields below
  std::size_t running_ = 0;  // GUARDED_BY(run_mu_): requests whose task has not ended
  bool draining_ = false;    // GUARDED_BY(run_mu_): the input has ended
  bool ready_ = false;       // GUARDED_BY(run_mu_): initialize has been answered
  bool stopped_ = false;     // GUARDED_BY(run_mu_): the service task is ending
};

void Service::write(const std::string& lines) {
  bool failed_now = false;
  {
    std::lock_guard lock(out_mu_);
    if (ended_ || output_failed_) return;
    if (!write_all(output_fd_, lines)) output_failed_ = failed_now = true;
  }
  if (failed_now) wake();
}

bool Service::output_failed() {
  std::lock_guard lock(out_mu_);
  return output_failed_;
}

void Service::end_output() {
  std::lock_guard lock(out_mu_);
  ended_ = true;
}

void Service::request_ended() {
  bool idle;
  {
    std::lock_guard lock(run_mu_);
    idle = --running_ == 0 && draining_;
  }
  if (idle) wake();
}

void Service::wake() {
  inbox_->wake();
  asio::post(strand_, [self = shared_from_this()] {
    if (self->drain_) self->drain_->cancel();
  });
}

json Service::initialize(const json& params) {
  if (!params.is_object() || !has_string(params, "protocolVersion")) throw invalid_params();
  auto client = params.find("clientInfo");
  if (client == params.end() || !client->is_object() || !has_string(*client, "name") ||
      !has_string(*client, "version")) {
    throw invalid_params();
  }
  json info;
  if (handler_.initialize) info = handler_.initialize(params);
  else if (handler_.get_info) info = handler_.get_info();
  json result = info.is_object() ? std::move(info) : json::object();
  // The settled version wins over any the handler names.
  result["protocolVersion"] = settle_version(params.at("protocolVersion"));
  return result;
}

awaitable<CallAnswer> Service::answer(Message m) {
  if (m.method == "tools/list" && handler_.list_tools) {
    json result = co_await handler_.list_tools(std::move(m.params));
    co_return CallAnswer{std::move(result), {}};
  }
  if (m.method == "tools/call" && handler_.call_tool) {
    json& params = m.params;
    if (!params.is_object() || !has_string(params, "name")) throw invalid_params();
    auto args = params.find("arguments");
    if (args != params.end() && args->is_null()) params.erase(args);
    else if (args != params.end() && !args->is_object()) throw invalid_params();
    CallAnswer answer = co_await handler_.call_tool(std::move(params));
    co_return answer;
  }
  throw RpcError{detail::METHOD_NOT_FOUND, "method not found"};
}

awaitable<void> Service::serve_request(std::shared_ptr<Service> svc, Message m) {
  RequestGuard guard{svc};
  json id = m.id;
  // Outlives the write: freeing a large answer is work the client need not wait for.
  CallAnswer answer;
  std::string line;
  try {
    CallAnswer got = co_await svc->answer(std::move(m));
    answer = std::move(got);
    line = detail::result_line(id, answer.result);
  } catch (const RpcError& e) {
    line = detail::error_line(id, e);
  } catch (...) {
    line = detail::error_line(id, RpcError{detail::INTERNAL_ERROR, "internal error"});
  }
  svc->write(line);
  // What the client need not wait for; it runs even when the line was dropped.
  if (answer.after) answer.after();
}

bool Service::handshake_line(Message& m, std::string& out) {
  if (m.kind == Message::Kind::Invalid) {
    out += detail::error_line(m.id, m.error);
    return false;
  }
  if (m.kind != Message::Kind::Request) return false;
  if (m.method == "ping") {
    out += detail::result_line(m.id, json::object());
    return false;
  }
  if (m.method != "initialize") {
    out += detail::error_line(m.id, RpcError{detail::INVALID_REQUEST, "server not initialized"});
    return false;
  }
  return initialize_line(m, out);
}

bool Service::initialize_line(const Message& m, std::string& out) {
  try {
    json result = initialize(m.params);
    out += detail::result_line(m.id, std::move(result));
    return true;
  } catch (const RpcError& e) {
    out += detail::error_line(m.id, e);
  } catch (...) {
    out += detail::error_line(m.id, RpcError{detail::INTERNAL_ERROR, "internal error"});
  }
  return false;
}

bool Service::has_handler(const Message& m) const {
  return (m.method == "tools/list" && handler_.list_tools) || (m.method == "tools/call" && handler_.call_tool);
}

void Service::start(Message& m) {
  asio::co_spawn(runtime::task_executor(), serve_request(shared_from_this(), std::move(m)), asio::detached);
}

bool Service::start_directly(Message& m) {
  if (m.kind != Message::Kind::Request || !has_handler(m)) return false;
  {
    std::lock_guard lock(run_mu_);
    if (!ready_ || stopped_) return false;
    ++running_;
  }
  start(m);
  return true;
}

void Service::handle_line(Message& m, std::string& out) {
  switch (m.kind) {
    case Message::Kind::Blank:
    case Message::Kind::Notification:
      // Notifications are never answered, cancellation included: a started
      // call runs to its end, so a write is never cut off before its hook.
      return;
    case Message::Kind::Invalid:
      out += detail::error_line(m.id, m.error);
      return;
    case Message::Kind::Request:
      break;
  }
  // What needs no handler task is answered here, in line order.
  if (m.method == "ping") {
    out += detail::result_line(m.id, json::object());
    return;
  }
  if (m.method == "initialize") {
    initialize_line(m, out);
    return;
  }
  if (!has_handler(m)) {
    out += detail::error_line(m.id, RpcError{detail::METHOD_NOT_FOUND, "method not found"});
    return;
  }
  {
    std::lock_guard lock(run_mu_);
    ++running_;
  }
  start(m);
}

awaitable<QuitReason> Service::run(std::shared_ptr<Service> svc, OneshotSender<std::optional<Error>> handshake) {
  struct Leave {
    Service& svc;
    ~Leave() {
      {
        std::lock_guard lock(svc.run_mu_);
        svc.stopped_ = true;
      }
      svc.inbox_->leave();
    }
  } leave{*svc};
  QuitReason reason = co_await svc->run_loop(std::move(handshake));
  co_return reason;
}

awaitable<QuitReason> Service::run_loop(OneshotSender<std::optional<Error>> handshake) {
  strand_ = co_await asio::this_coro::executor;
  drain_.emplace(strand_);

  // The handshake: lines in order, each answered before the next is read.
  bool ready = false;
  std::optional<Error> failure;  // the input failed rather than ended
  for (bool ended = false; !ended;) {
    Inbox::Batch batch = co_await inbox_->take();
    std::string out;
    for (Line& line : batch.lines) {
      if (ready) {
        handle_line(line.message, out);
        continue;
      }
      if (!handshake_line(line.message, out)) continue;
      write(out);
      out.clear();
      if (output_failed()) break;
      ready = true;
      {
        std::lock_guard lock(run_mu_);
        ready_ = true;
      }
      handshake.send(std::nullopt);
    }
    write(out);
    if (output_failed()) {
      end_output();
      if (!ready) handshake.send(Error("the output closed before initialize was answered"));
      co_return QuitReason::OutputClosed;
    }
    ended = batch.ended;
    failure = std::move(batch.failure);
  }
  if (!ready) {
    end_output();
    handshake.send(failure ? std::move(*failure) : Error("the input ended before initialize"));
    co_return QuitReason::InputClosed;
  }

  // End of input (or its failure): running requests get the grace, then
  // their answers are dropped.
  std::size_t running;
  {
    std::lock_guard lock(run_mu_);
    draining_ = true;
    running = running_;
  }
  if (running > 0) {
    drain_->expires_after(grace_);
    for (;;) {
      std::tuple<std::error_code> r =
          co_await drain_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (!std::get<0>(r) || output_failed()) break;  // the grace is over, or nobody listens
      std::lock_guard lock(run_mu_);
      if (running_ == 0) break;
    }
  }
  end_output();
  if (failure) throw std::move(*failure);
  co_return QuitReason::InputClosed;
}

// The service task's result, with anything but a wexa::Error turned into one.
awaitable<QuitReason> join_service(runtime::JoinHandle<QuitReason> task) {
  try {
    QuitReason reason = co_await task.join();
    co_return reason;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("the MCP service task failed: ") + e.what());
  } catch (...) {
    throw Error("the MCP service task failed");
  }
}

}  // namespace

struct RunningService::Impl {
  std::mutex mu;
  std::optional<runtime::JoinHandle<QuitReason>> task;  // GUARDED_BY(mu); taken by waiting()
};

awaitable<QuitReason> RunningService::waiting() {
  std::optional<runtime::JoinHandle<QuitReason>> task;
  {
    std::lock_guard lock(impl_->mu);
    task.swap(impl_->task);
  }
  if (!task) throw Error("the MCP service is already being waited for");
  QuitReason reason = co_await join_service(std::move(*task));
  co_return reason;
}

awaitable<RunningService> serve(Handler handler, int input_fd, int output_fd,
                                std::chrono::milliseconds grace, std::size_t max_line_bytes) {
  // The reader's own descriptor: the caller may close theirs while the reader
  // is still blocked on it, and a reused number must not be read by mistake.
  int fd = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw Error("reading the MCP input: " + errno_text());

  auto inbox = std::make_shared<Inbox>();
  auto svc = std::make_shared<Service>(std::move(handler), output_fd, grace, inbox);
  Starter starter = [weak = std::weak_ptr<Service>(svc)](Message& m) {
    std::shared_ptr<Service> s = weak.lock();
    return s && s->start_directly(m);
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    int flags = ::fcntl(fd, F_GETFL);
    bool given_non_blocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
    auto in = std::make_shared<asio::posix::stream_descriptor>(runtime::context(), fd);
    asio::co_spawn(runtime::task_executor(),
                   read_waitable(std::move(in), given_non_blocking, inbox, max_line_bytes, std::move(starter)),
                   asio::detached);
  } else {
    try {
      std::thread(read_lines, fd, inbox, max_line_bytes, std::move(starter)).detach();
    } catch (const std::system_error& e) {
      ::close(fd);
      throw Error(std::string("starting the MCP input reader: ") + e.what());
    }
  }

  OneshotPair<std::optional<Error>> handshake = oneshot<std::optional<Error>>();
  runtime::JoinHandle<QuitReason> task = runtime::spawn(Service::run(std::move(svc), std::move(handshake.tx)));
  std::optional<std::optional<Error>> outcome = co_await handshake.rx.recv();
  if (!outcome) {
    // The task died before the handshake was settled: its join error says why.
    co_await join_service(std::move(task));
    throw Error("the MCP service ended during the handshake");
  }
  if (*outcome) throw std::move(**outcome);
  auto impl = std::make_shared<RunningService::Impl>();
  impl->task.emplace(std::move(task));
  co_return RunningService(std::move(impl));
}

void set_non_blocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags) ::fcntl(fd, F_SETFL, wanted);
}

}  // namespace wexa::mcp
