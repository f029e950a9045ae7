// The service is one task on RUNTIME that takes the input lines in order from
// a bounded channel. Before the handshake it answers each line itself; after
// it, each request becomes a task of its own, so a slow handler never holds up
// the lines behind it.
//
// Ending: the service task is woken through `wake_` (a timer touched only on
// its strand) when a write fails or, while it drains, when the last running
// request ends. Whatever ends the service, `ended_` is set under the output
// lock first, so a request that finishes later writes nothing, and no line is
// ever cut short.
//
// The reader thread owns a duplicate of the input descriptor and the sending
// end of the channel, nothing else. It may stay blocked in read() after the
// service has ended (the client keeps its end open); it is detached, so the
// process exits over it.
#include "wexa/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/message.h"
#include "wexa/error.h"
#include "wexa/runtime.h"

namespace wexa::mcp {
namespace {

using nlohmann::json;
using detail::Message;

// Lines read ahead of the service task. The reader waits when they are all
// taken, so a flooding client is held back by the pipe.
constexpr std::size_t LINE_BACKLOG = 256;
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

// What the reader hands the service task: a line, a line past the cap (its
// bytes dropped), or the reader's failure.
struct Input {
  enum class Kind { Line, TooLong, Failed };
  Kind kind = Kind::Line;
  std::string text;  // Line: the line without "\n"; Failed: unused
  std::optional<Error> error;  // Failed
};

using LineSender = std::shared_ptr<ChannelSender<Input>>;

awaitable<bool> send_lines(LineSender tx, std::vector<Input> lines) {
  for (Input& line : lines) {
    bool taken = co_await tx->send(std::move(line));
    if (!taken) co_return false;
  }
  co_return true;
}

// Splits the input into lines of at most `max_line_bytes`. A longer line is
// reported once and its bytes are dropped as they come, up to its "\n".
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  void feed(std::string_view chunk, std::vector<Input>& out) {
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (!append(piece, out)) {
        skipping_ = false;
        continue;
      }
      out.push_back(Input{Input::Kind::Line, std::move(partial_), std::nullopt});
      partial_ = std::string();
    }
    if (!skipping_) append(chunk, out);
  }

  // At the end of input: a last line without its "\n" still counts.
  void finish(std::vector<Input>& out) {
    if (!skipping_ && !partial_.empty()) out.push_back(Input{Input::Kind::Line, std::move(partial_), std::nullopt});
  }

 private:
  // Appends to the line being read; false (and the line reported, its bytes
  // freed) once it passes the cap.
  bool append(std::string_view piece, std::vector<Input>& out) {
    if (piece.size() > max_ - partial_.size()) {
      partial_ = std::string();
      skipping_ = true;
      out.push_back(Input{Input::Kind::TooLong, {}, std::nullopt});
      return false;
    }
    std::size_t need = partial_.size() + piece.size();
    // Grow by doubling, but never past the cap.
    if (need > partial_.capacity()) partial_.reserve(std::min(std::max(need, 2 * partial_.capacity()), max_));
    partial_.append(piece);
    return true;
  }

  const std::size_t max_;
  std::string partial_;
  bool skipping_ = false;  // inside a line past the cap, which was reported
};

// The reader thread: splits the input into lines and hands each chunk's lines
// to the service task. Stops at the end of input, at a read failure (which it
// hands on too), or once the service is gone.
void read_lines(int fd, LineSender tx, std::size_t max_line_bytes) {
  std::vector<Input> lines;
  try {
    std::vector<char> buf(READ_CHUNK);
    LineSplitter splitter(max_line_bytes);
    bool open = true;
    while (open) {
      std::size_t n = read_some(fd, buf.data(), buf.size());
      if (n == 0) {
        splitter.finish(lines);
        break;
      }
      splitter.feed(std::string_view(buf.data(), n), lines);
      if (!lines.empty()) open = runtime::io(send_lines(tx, std::exchange(lines, {})));
    }
  } catch (const std::exception& e) {
    lines.push_back(Input{Input::Kind::Failed, {}, as_error(e).context("reading the MCP input")});
  }
  try {
    if (!lines.empty()) runtime::io(send_lines(tx, std::move(lines)));
  } catch (...) {
    // Nobody is left to tell; the service sees the end of input below.
  }
  tx->finish();
  ::close(fd);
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
  Service(Handler handler, int output_fd, std::chrono::milliseconds grace)
      : handler_(std::move(handler)), output_fd_(output_fd), grace_(grace) {}

  // The service task. It holds `svc` for its whole run.
  static awaitable<QuitReason> run(std::shared_ptr<Service> svc, ChannelReceiver<Input> rx,
                                   OneshotSender<std::optional<Error>> handshake);

 private:
  struct RequestGuard {
    std::shared_ptr<Service> svc;
    ~RequestGuard() { svc->request_ended(); }
  };

  awaitable<QuitReason> run_loop(ChannelReceiver<Input> rx,
                                 OneshotSender<std::optional<Error>> handshake);
  static awaitable<void> serve_request(std::shared_ptr<Service> svc, Message m);
  awaitable<json> answer(Message m);
  json initialize(const json& params);
  void handle_line(std::string_view line);

  // The next line (none at the end of input), or `true` when woken. A line
  // that arrives together with a wake may be lost; a wake only comes when the
  // service ends, so nothing would answer it anyway.
  awaitable<std::variant<std::optional<Input>, bool>> next_line(
      ChannelReceiver<Input>& rx);
  void write(const std::string& line);
  bool output_failed();
  void end_output();
  void request_ended();
  // Wakes the service task wherever it waits. Any thread.
  void wake();

  const Handler handler_;
  const int output_fd_;
  const std::chrono::milliseconds grace_;
  // Set by the service task before it reads its first line, so before any
  // other thread can call wake(); constant after that.
  asio::any_io_executor strand_;
  std::optional<asio::steady_timer> wake_;  // touched only on strand_

  std::mutex out_mu_;  // guards the output descriptor and the two flags below
  bool ended_ = false;          // GUARDED_BY(out_mu_): nothing more is written
  bool output_failed_ = false;  // GUARDED_BY(out_mu_)

  std::mutex run_mu_;  // guards the two fields below
  std::size_t running_ = 0;  // GUARDED_BY(run_mu_): requests whose task has not ended
  bool draining_ = false;    // GUARDED_BY(run_mu_): the input has ended
};

void Service::write(const std::string& line) {
  bool failed_now = false;
  {
    std::lock_guard lock(out_mu_);
    if (ended_ || output_failed_) return;
    if (!write_all(output_fd_, line)) output_failed_ = failed_now = true;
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
  asio::post(strand_, [self = shared_from_this()] {
    if (self->wake_) self->wake_->cancel();
  });
}

awaitable<std::variant<std::optional<Input>, bool>> Service::next_line(
    ChannelReceiver<Input>& rx) {
  using namespace asio::experimental::awaitable_operators;
  wake_->expires_at(asio::steady_timer::time_point::max());
  awaitable<std::optional<Input>> line = rx.recv();
  awaitable<std::tuple<std::error_code>> woken =
      wake_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  awaitable<std::variant<std::optional<Input>, std::tuple<std::error_code>>> first =
      std::move(line) || std::move(woken);
  std::variant<std::optional<Input>, std::tuple<std::error_code>> r =
      co_await std::move(first);
  if (r.index() == 1) co_return true;
  co_return std::get<0>(std::move(r));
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

awaitable<json> Service::answer(Message m) {
  if (m.method == "ping") co_return json::object();
  if (m.method == "initialize") co_return initialize(m.params);
  if (m.method == "tools/list" && handler_.list_tools) {
    json result = co_await handler_.list_tools(std::move(m.params));
    co_return result;
  }
  if (m.method == "tools/call" && handler_.call_tool) {
    json& params = m.params;
    if (!params.is_object() || !has_string(params, "name")) throw invalid_params();
    auto args = params.find("arguments");
    if (args != params.end() && args->is_null()) params.erase(args);
    else if (args != params.end() && !args->is_object()) throw invalid_params();
    json result = co_await handler_.call_tool(std::move(params));
    co_return result;
  }
  throw RpcError{detail::METHOD_NOT_FOUND, "method not found"};
}

awaitable<void> Service::serve_request(std::shared_ptr<Service> svc, Message m) {
  RequestGuard guard{svc};
  json id = m.id;
  std::string line;
  try {
    json result = co_await svc->answer(std::move(m));
    line = detail::result_line(id, std::move(result));
  } catch (const RpcError& e) {
    line = detail::error_line(id, e);
  } catch (...) {
    line = detail::error_line(id, RpcError{detail::INTERNAL_ERROR, "internal error"});
  }
  svc->write(line);
}

void Service::handle_line(std::string_view text) {
  Message m = detail::read_message(text);
  switch (m.kind) {
    case Message::Kind::Blank:
    case Message::Kind::Notification:
      // Notifications are never answered, cancellation included: a started
      // call runs to its end, so a write is never cut off before its hook.
      return;
    case Message::Kind::Invalid:
      write(detail::error_line(m.id, m.error));
      return;
    case Message::Kind::Request:
      break;
  }
  {
    std::lock_guard lock(run_mu_);
    ++running_;
  }
  asio::co_spawn(runtime::task_executor(), serve_request(shared_from_this(), std::move(m)),
                 asio::detached);
}

awaitable<QuitReason> Service::run(std::shared_ptr<Service> svc, ChannelReceiver<Input> rx,
                                   OneshotSender<std::optional<Error>> handshake) {
  QuitReason reason = co_await svc->run_loop(std::move(rx), std::move(handshake));
  co_return reason;
}

awaitable<QuitReason> Service::run_loop(ChannelReceiver<Input> rx,
                                        OneshotSender<std::optional<Error>> handshake) {
  strand_ = co_await asio::this_coro::executor;
  wake_.emplace(strand_);

  // The handshake: lines in order, each answered before the next is read.
  for (bool ready = false; !ready;) {
    std::variant<std::optional<Input>, bool> next = co_await next_line(rx);
    if (next.index() == 1) continue;  // only a failed write wakes us here; checked below
    std::optional<Input> input = std::get<0>(std::move(next));
    if (!input || input->kind == Input::Kind::Failed) {
      end_output();
      handshake.send(input ? std::move(*input->error) : Error("the input ended before initialize"));
      co_return QuitReason::InputClosed;
    }
    Message m = input->kind == Input::Kind::TooLong ? detail::too_long() : detail::read_message(input->text);
    if (m.kind == Message::Kind::Invalid) {
      write(detail::error_line(m.id, m.error));
    } else if (m.kind == Message::Kind::Request) {
      if (m.method == "ping") {
        write(detail::result_line(m.id, json::object()));
      } else if (m.method != "initialize") {
        write(detail::error_line(m.id, RpcError{detail::INVALID_REQUEST, "server not initialized"}));
      } else {
        try {
          json result = initialize(m.params);
          write(detail::result_line(m.id, std::move(result)));
          ready = true;
        } catch (const RpcError& e) {
          write(detail::error_line(m.id, e));
        } catch (...) {
          write(detail::error_line(m.id, RpcError{detail::INTERNAL_ERROR, "internal error"}));
        }
      }
    }
    if (output_failed()) {
      end_output();
      handshake.send(Error("the output closed before initialize was answered"));
      co_return QuitReason::OutputClosed;
    }
  }
  handshake.send(std::nullopt);

  std::optional<Error> failure;  // the input failed rather than ended
  for (;;) {
    if (output_failed()) {
      end_output();
      co_return QuitReason::OutputClosed;
    }
    std::variant<std::optional<Input>, bool> next = co_await next_line(rx);
    if (next.index() == 1) continue;
    std::optional<Input> input = std::get<0>(std::move(next));
    if (!input) break;
    if (input->kind == Input::Kind::Failed) {
      failure = std::move(input->error);
      break;
    }
    if (input->kind == Input::Kind::TooLong) write(detail::error_line(nullptr, detail::too_long().error));
    else handle_line(input->text);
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
    wake_->expires_after(grace_);
    for (;;) {
      std::tuple<std::error_code> r =
          co_await wake_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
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

  auto svc = std::make_shared<Service>(std::move(handler), output_fd, grace);
  ChannelPair<Input> lines = bounded_channel<Input>(LINE_BACKLOG);
  auto tx = std::make_shared<ChannelSender<Input>>(std::move(lines.tx));
  try {
    std::thread(read_lines, fd, std::move(tx), max_line_bytes).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    throw Error(std::string("starting the MCP input reader: ") + e.what());
  }

  OneshotPair<std::optional<Error>> handshake = oneshot<std::optional<Error>>();
  runtime::JoinHandle<QuitReason> task =
      runtime::spawn(Service::run(std::move(svc), std::move(lines.rx), std::move(handshake.tx)));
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

}  // namespace wexa::mcp
