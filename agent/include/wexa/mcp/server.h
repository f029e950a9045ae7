// Our MCP stdio server: JSON-RPC 2.0, one message a line. It knows requests,
// ids and lines, and nothing of tools; the handler supplies the answers.
//
// Standard input is read on RUNTIME when it is a pipe or a socket, and by a
// plain thread otherwise (epoll refuses regular files); every request after
// the handshake runs as a task of its own on RUNTIME; every response is one
// whole line, written under one lock and flushed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wexa/async.h"

namespace wexa::mcp {

// The protocol versions we speak; a client asking for another gets LATEST.
inline constexpr const char* LATEST_PROTOCOL_VERSION = "2026-07-28";
inline constexpr const char* SUPPORTED_PROTOCOL_VERSIONS[] = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};

// The program's longest message line, "\n" not counted (385 MiB). Sized for a
// write of the largest text that read and edit handle (max_read_bytes at its
// 64 MiB ceiling) even when every byte is a control character, which JSON
// escapes as "\u00XX" (6 bytes), with 1 MiB to spare for the envelope.
inline constexpr std::size_t MAX_LINE_BYTES = 6 * (std::size_t{64} << 20) + (std::size_t{1} << 20);

// A JSON-RPC error answer, thrown by a handler operation.
struct RpcError {
  int code = 0;
  std::string message;
};

// What tools/call answers: the result, and the work left once its line has
// been written (or dropped past the grace), which the client need not wait
// for. `after` may be empty; it must not throw.
struct CallAnswer {
  nlohmann::json result;
  std::function<void()> after;
};

// The handler's operations. Each runs in the task of its request.
struct Handler {
  // The server information (capabilities, serverInfo, instructions), used for
  // the initialize answer; the layer adds protocolVersion.
  std::function<nlohmann::json()> get_info;
  // The handshake: `params` is the whole initialize params object (already
  // checked); returns the answer without protocolVersion. Absent: get_info().
  std::function<nlohmann::json(const nlohmann::json& params)> initialize;
  // tools/list: params (null when absent) to the result. Absent: -32601.
  std::function<awaitable<nlohmann::json>(nlohmann::json params)> list_tools;
  // tools/call: the checked params (string name, arguments object or absent)
  // to the answer. Absent: -32601.
  std::function<awaitable<CallAnswer>(nlohmann::json params)> call_tool;
};

// Why a running service ended.
enum class QuitReason {
  InputClosed,   // end of input (after the grace for running requests)
  OutputClosed,  // a write to the output failed (the client went away)
};

class RunningService {
 public:
  // Waits for the service to end: the quit reason, or throws wexa::Error when
  // the input failed rather than ended ("reading the MCP input: ...", after
  // the grace), or when the layer's own task failed (the join error). Once
  // per service; a second wait throws.
  awaitable<QuitReason> waiting();

  struct Impl;
  explicit RunningService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves `handler` on the two file descriptors. Returns once an initialize
// has been answered; throws wexa::Error when the input ends or fails first
// (the handshake error). At the end of input, requests still running get
// `grace` to finish; responses after that are dropped, never half-written.
// A line longer than `max_line_bytes` is answered with -32600 (id null) and
// skipped; it is held up to that length, no further.
// The descriptors stay open; the caller owns them. The input is read through
// a duplicate owned by the reader thread, which may stay blocked in read()
// after the service has ended and never holds up the process's exit.
// A pipe or socket input is read non-blocking; O_NONBLOCK of its open file
// (shared with whoever gave us the descriptor) is put back as it was given
// when the input ends or fails. If the service ends first (the output
// closed) the reader may still wait, and the caller puts the flag back.
awaitable<RunningService> serve(Handler handler, int input_fd, int output_fd,
                                std::chrono::milliseconds grace,
                                std::size_t max_line_bytes = MAX_LINE_BYTES);

// Sets or clears O_NONBLOCK on `fd`'s open file, leaving its other flags;
// does nothing when they cannot be read. serve() puts its input's flag back
// with it, and so does a caller whose reader may still be waiting.
void set_non_blocking(int fd, bool on);

}  // namespace wexa::mcp
