#include "wexa/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace wexa::runtime {
namespace {

unsigned WORKERS = 0;  // written once, before the first caller of context() returns

struct Runtime {
  asio::io_context ctx;
  // Keeps run() going while no task is queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
};

asio::io_context* build() {
  // Never destroyed: threads of the runtime may outlive every static.
  static Runtime* rt = new Runtime();
  asio::io_context* ctx = &rt->ctx;
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  WORKERS = n;
  try {
    for (unsigned i = 0; i < n; ++i) {
      std::thread t([ctx] { ctx->run(); });
      pthread_setname_np(t.native_handle(), "wexa-io");
      t.detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wexa-agent: the async runtime failed to start: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
  return ctx;
}

}  // namespace

asio::io_context& context() {
  static asio::io_context* ctx = build();
  return *ctx;
}

std::size_t worker_count() {
  context();
  return WORKERS;
}

}  // namespace wexa::runtime
