// The sharded listing engine.
//
// How pulls run: each page pull is its own coroutine, co_spawned on the
// engine's executor (which runs one handler at a time) with a cancellation
// signal of its own bound to its completion handler. The handler leaves the
// result in the Hub and wakes the driver, which is the only code that reads
// or changes the engine's fields. Cancelling a pull emits its signal, which
// reaches whatever the pull is awaiting (a storage request, a timer); the
// pull then ends with an error that nobody looks at.
//
// Lifetimes: a pull's cancellation state lives in its signal's slot, and the
// pull's frames may still refer to it while they unwind, which can end after
// the completion handler has returned. So the handler passes its reference to
// the signal on to a later turn of the executor rather than dropping it. The
// Hub is owned by the engine; handlers hold it weakly, so a pull that
// finishes after the engine is gone only cleans up.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "wexa/listing.h"

#include "wexa/format.h"
#include "wexa/runtime.h"

namespace wexa::listing {

namespace {

// What a failed pull threw, as the error that ends the listing. Anything but
// a wexa::Error is unexpected here, but it must still end the stream as a
// failure rather than vanish and look like the end of the listing.
Error to_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return as_error(err);
  } catch (...) {
    return Error("listing page pull failed");
  }
}

}  // namespace

// Finished pulls waiting for the driver.
struct Engine::Hub {
  explicit Hub(asio::any_io_executor ex) : wake(ex) {}

  struct Done {
    std::uint64_t pull = 0;
    std::exception_ptr error;  // null when `page` holds the result
    Page page;
  };

  // Never expires: the driver waits on it, and a finishing pull cancels the
  // wait to wake it.
  asio::steady_timer wake;
  std::deque<Done> done;
};

struct Engine::PullDone {
  std::weak_ptr<Hub> hub;
  std::uint64_t pull;
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor ex;

  void operator()(std::exception_ptr error, Page page) {
    if (std::shared_ptr<Hub> h = hub.lock()) {
      h->done.push_back(Hub::Done{pull, error, std::move(page)});
      h->wake.cancel();
    }
    // The pull's frames may still be unwinding in this turn (see the top of
    // this file); the signal outlives them.
    asio::post(ex, [keep = std::move(signal)] {});
  }
};

Engine::Engine(asio::any_io_executor ex, std::string prefix, FactoryHandle factory,
               std::size_t max_in_flight)
    : ex_(ex),
      prefix_(std::move(prefix)),
      factory_(std::move(factory)),
      max_in_flight_(max_in_flight),
      started_(std::chrono::steady_clock::now()),
      hub_(std::make_shared<Hub>(ex)) {}

Engine::~Engine() {
  cancel_all();
  hub_.reset();
  if (!format::list_trace_enabled()) return;
  auto elapsed = std::chrono::steady_clock::now() - started_;
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  format::stderr_line({"listed ", prefix_, ": ", std::to_string(entries_), " entries in ",
                       std::to_string(std::max(ms, 0LL)), " ms, ", std::to_string(peak_), " shards, ",
                       std::to_string(splits_), " splits"});
}

std::unique_ptr<Engine> sharded_with(asio::any_io_executor ex, std::string prefix,
                                     storage::ListerFactory factory, KeyRange range,
                                     std::size_t max_in_flight) {
  FactoryHandle shared = std::make_shared<const storage::ListerFactory>(std::move(factory));
  std::unique_ptr<Engine> engine(
      new Engine(std::move(ex), std::move(prefix), std::move(shared), max_in_flight));
  Shard first;
  first.range = std::move(range);
  first.number = 0;
  engine->enqueue(std::move(first));
  return engine;
}

void Engine::enqueue(Shard shard) {
  if (in_flight_.size() < max_in_flight_) {
    spawn(std::move(shard));
  } else {
    queue_.push_back(std::move(shard));
  }
}

void Engine::spawn(Shard shard) {
  std::uint64_t pull = next_pull_++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  in_flight_.emplace(pull, signal);
  peak_ = std::max<std::uint64_t>(peak_, in_flight_.size());
  asio::cancellation_slot slot = signal->slot();
  asio::co_spawn(ex_, pull_page(prefix_, std::move(shard), factory_),
                 asio::bind_cancellation_slot(slot, PullDone{hub_, pull, std::move(signal), ex_}));
}

void Engine::cancel_all() {
  for (auto& [pull, signal] : in_flight_) signal->emit(asio::cancellation_type::terminal);
  in_flight_.clear();
  queue_.clear();
  // Results already in belong to pulls no longer in flight and would be
  // dropped anyway; free their pages and listings now.
  if (hub_) hub_->done.clear();
}

awaitable<std::optional<EventItem>> Engine::next() {
  std::shared_ptr<Hub> hub = hub_;
  for (;;) {
    if (!events_.empty()) {
      EventItem item = std::move(events_.front());
      events_.pop_front();
      co_return item;
    }
    if (finished_) co_return std::nullopt;
    while (in_flight_.size() < max_in_flight_ && !queue_.empty()) {
      Shard shard = std::move(queue_.front());
      queue_.pop_front();
      spawn(std::move(shard));
    }
    if (in_flight_.empty()) {
      finished_ = true;
      continue;
    }
    if (hub->done.empty()) {
      hub->wake.expires_at(asio::steady_timer::time_point::max());
      std::tuple<std::error_code> woken =
          co_await hub->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)woken;  // aborted is the normal wake-up
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
      }
      continue;
    }
    Hub::Done done = std::move(hub->done.front());
    hub->done.pop_front();
    auto it = in_flight_.find(done.pull);
    if (it == in_flight_.end()) continue;  // cancelled before it finished
    in_flight_.erase(it);
    if (done.error) {
      events_.push_back(to_error(done.error));
      cancel_all();
      finished_ = true;
      continue;
    }
    handle_page(std::move(done.page));
  }
}

void Engine::handle_page(Page page) {
  if (page.overlap) no_split_ = true;
  dedup_dirs(page.entries, seen_dirs_);
  Shard shard = std::move(page.shard);
  if (!page.entries.empty()) {
    entries_ += page.entries.size();
    std::string last(page.entries.back().path.view());
    events_.push_back(
        ListEvent{ListEvent::Batch{shard.number, std::move(page.entries), std::move(last)}});
  }
  if (page.exhausted) {
    events_.push_back(ListEvent{ListEvent::ShardDone{shard.number}});
    return;
  }
  std::optional<std::string> point;
  if (!no_split_ && in_flight_.size() + 1 < max_in_flight_ && shard.page_first && shard.last) {
    std::optional<std::string_view> until;
    if (shard.range.until) until = *shard.range.until;
    point = split_point(*shard.page_first, *shard.last, until, prefix_);
  }
  if (!point) {
    enqueue(std::move(shard));
    return;
  }
  Shard right;
  right.number = next_shard_++;
  right.range.after = *point;
  right.range.until = std::move(shard.range.until);
  shard.range.until = *point;
  ++splits_;
  events_.push_back(ListEvent{ListEvent::Split{shard.number, right.number, *point, right.range.until}});
  enqueue(std::move(right));
  enqueue(std::move(shard));
}

awaitable<Page> pull_page(std::string prefix, Shard shard, FactoryHandle factory) {
  if (!shard.lister) {
    std::optional<std::string> start_after = shard.range.after;
    awaitable<std::unique_ptr<storage::Lister>> open = (*factory)(std::move(start_after));
    std::unique_ptr<storage::Lister> lister = co_await std::move(open);
    shard.lister = std::move(lister);
  }
  Page page;
  page.entries.reserve(PAGE_SIZE);
  std::optional<std::string> first;
  std::optional<std::string> last = shard.last;
  for (;;) {
    if (shard.unread_pos == shard.unread.size()) {
      shard.unread.clear();
      shard.unread_pos = 0;
      awaitable<std::optional<std::vector<storage::Entry>>> more = shard.lister->next();
      std::optional<std::vector<storage::Entry>> chunk = co_await std::move(more);
      if (!chunk) {
        page.exhausted = true;
        break;
      }
      shard.unread = std::move(*chunk);
      continue;
    }
    storage::Entry& entry = shard.unread[shard.unread_pos++];
    std::string_view path = entry.path.view();
    if (path == prefix || path == "/") continue;
    // std::string_view compares bytes as unsigned, the order of the listing.
    if (shard.range.after && path <= *shard.range.after) {
      page.overlap = true;
      continue;
    }
    if (shard.range.until && path > *shard.range.until) {
      page.exhausted = true;
      break;
    }
    if (!first) first.emplace(path);
    last.emplace(path);
    page.entries.push_back(std::move(entry));
    if (page.entries.size() == PAGE_SIZE) break;
  }
  shard.page_first = std::move(first);
  shard.last = std::move(last);
  if (page.exhausted) {
    // Nothing more will be read: let the listing go now, not with the page.
    shard.lister.reset();
    shard.unread.clear();
    shard.unread_pos = 0;
  }
  page.shard = std::move(shard);
  co_return page;
}

void dedup_dirs(std::vector<storage::Entry>& entries, std::unordered_set<SharedStr>& seen_dirs) {
  std::erase_if(entries, [&seen_dirs](const storage::Entry& e) {
    return e.is_dir && !seen_dirs.insert(e.path).second;
  });
}

namespace {

using namespace asio::experimental::awaitable_operators;

// The listing task behind sharded_batches: drives the engine and passes its
// batches on, until the listing ends or the consumer goes away.
awaitable<void> forward_batches(std::string prefix, storage::ListerFactory factory,
                                storage::BatchSender tx) {
  std::optional<Error> failure;
  try {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::unique_ptr<Engine> engine =
        sharded_with(ex, std::move(prefix), std::move(factory), KeyRange{}, MAX_IN_FLIGHT);
    for (;;) {
      // Watch the consumer while waiting for pages: one that leaves must
      // stop the pulls now, not when the next page would have been sent.
      awaitable<std::optional<EventItem>> step = engine->next();
      awaitable<void> gone = tx.closed();
      awaitable<std::variant<std::optional<EventItem>, std::monostate>> either =
          std::move(step) || std::move(gone);
      std::variant<std::optional<EventItem>, std::monostate> got = co_await std::move(either);
      if (got.index() == 1) break;
      std::optional<EventItem>& item = std::get<0>(got);
      if (!item) break;
      if (!item->ok()) {
        storage::BatchItem last = item->error();
        bool sent = co_await tx.send(std::move(last));
        (void)sent;  // a consumer that has gone needs no error
        break;
      }
      auto* batch = std::get_if<ListEvent::Batch>(&item->value().event);
      if (batch == nullptr) continue;
      storage::BatchItem out = std::move(batch->entries);
      bool sent = co_await tx.send(std::move(out));
      if (!sent) break;
    }
  } catch (const std::exception& e) {
    failure = as_error(e);
  }
  if (failure) {
    storage::BatchItem last = std::move(*failure);
    bool sent = co_await tx.send(std::move(last));
    (void)sent;
  }
}

}  // namespace

storage::BatchStream sharded_batches(std::string prefix, storage::ListerFactory factory) {
  // One item of buffer: the engine keeps pulling while the consumer works on
  // a batch, and the caller adds buffering of its own.
  ChannelPair<storage::BatchItem> ch = bounded_channel<storage::BatchItem>(1);
  asio::any_io_executor strand = runtime::task_executor();
  asio::co_spawn(strand, forward_batches(std::move(prefix), std::move(factory), std::move(ch.tx)),
                 asio::detached);
  return std::move(ch.rx);
}

}  // namespace wexa::listing
