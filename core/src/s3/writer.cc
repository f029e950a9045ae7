// The streaming writer: chunks of a multipart upload, several in flight.
//
// Parts upload as tasks of their own on RUNTIME, so the caller can go on
// producing the next chunk while earlier ones travel; at most `concurrency`
// are in flight, and a new one first waits for the oldest. Every part still
// takes its own HTTP permit, so the shared limit bounds all writers together.
#include <deque>

#include "s3/request.h"
#include "wexa/runtime.h"

namespace wexa::s3 {

using Kind = StorageError::Kind;

struct Writer::State {
  StorageClient client;
  std::string key;
  std::size_t chunk = 0;
  std::size_t concurrency = 1;
  std::string buffer;
  std::optional<std::string> upload_id;
  int next_part = 1;
  std::vector<CompletedPart> parts;
  std::uint64_t total = 0;  // bytes handed to write()
  std::deque<std::pair<int, runtime::JoinHandle<std::string>>> in_flight;
  bool finished = false;        // closed, aborted or failed
  std::optional<Error> failure;  // what ended it, thrown again by later calls

  State(StorageClient c, std::string k) : client(std::move(c)), key(std::move(k)) {}
};

namespace {

using StatePtr = std::shared_ptr<Writer::State>;

void check_open(const Writer::State& st) {
  if (st.failure) throw *st.failure;
  if (st.finished) {
    StorageError e(Kind::Unexpected, "write", "the writer is already closed");
    e.with_context("path", st.key);
    throw Error::of(std::move(e));
  }
}

awaitable<void> collect_oldest(StatePtr st) {
  int number = st->in_flight.front().first;
  runtime::JoinHandle<std::string> handle = std::move(st->in_flight.front().second);
  st->in_flight.pop_front();
  std::string etag = co_await handle.join();
  st->parts.push_back(CompletedPart{number, std::move(etag)});
}

// Waits for the parts still travelling, whatever they end with, then aborts
// the upload. Its own failures are dropped: the caller reports the first one.
awaitable<void> abandon(StatePtr st) {
  while (!st->in_flight.empty()) {
    runtime::JoinHandle<std::string> handle = std::move(st->in_flight.front().second);
    st->in_flight.pop_front();
    try {
      std::string etag = co_await handle.join();
      (void)etag;
    } catch (const Error&) {
      // reported by whoever saw it first
    }
  }
  if (st->upload_id) {
    std::string id = *st->upload_id;
    try {
      co_await st->client.abort_multipart(st->key, id);
    } catch (const Error&) {
      // the service drops unfinished uploads by its own rules
    }
  }
}

awaitable<void> fail(StatePtr st, Error error) {
  if (!st->finished) {
    st->finished = true;
    st->failure = error;
    co_await abandon(st);
  }
  throw error;
}

awaitable<void> send_part(StatePtr st, std::string part) {
  std::optional<Error> err;
  try {
    if (!st->upload_id) {
      std::string id = co_await st->client.initiate_multipart(st->key);
      st->upload_id = std::move(id);
    }
    while (st->in_flight.size() >= st->concurrency) {
      co_await collect_oldest(st);
    }
    int number = st->next_part++;
    runtime::JoinHandle<std::string> h =
        runtime::spawn(st->client.upload_part(st->key, *st->upload_id, number, std::move(part)));
    st->in_flight.emplace_back(number, std::move(h));
  } catch (Error& e) {
    err = std::move(e);
  }
  if (err) co_await fail(st, std::move(*err));
}

awaitable<void> write_data(StatePtr st, std::string data) {
  check_open(*st);
  st->total += data.size();
  if (st->buffer.empty()) {
    st->buffer = std::move(data);
  } else {
    st->buffer.append(data);
  }
  while (st->buffer.size() >= st->chunk) {
    std::string part;
    if (st->buffer.size() == st->chunk) {
      part = std::move(st->buffer);
      st->buffer.clear();
    } else {
      part = st->buffer.substr(0, st->chunk);
      st->buffer.erase(0, st->chunk);
    }
    co_await send_part(st, std::move(part));
  }
}

awaitable<ObjectMetadata> close_writer(StatePtr st) {
  check_open(*st);
  std::optional<Error> err;
  try {
    if (!st->upload_id) {
      // Less than one chunk in all: one plain PutObject.
      std::string body = std::move(st->buffer);
      st->buffer.clear();
      st->finished = true;
      ObjectMetadata m = co_await st->client.write(st->key, std::move(body));
      co_return m;
    }
    if (!st->buffer.empty()) {
      std::string last = std::move(st->buffer);
      st->buffer.clear();
      co_await send_part(st, std::move(last));
    }
    while (!st->in_flight.empty()) {
      co_await collect_oldest(st);
    }
    st->finished = true;
    ObjectMetadata m = co_await st->client.complete_multipart(st->key, *st->upload_id, st->parts);
    st->upload_id.reset();
    m.content_length = st->total;
    co_return m;
  } catch (Error& e) {
    err = std::move(e);
  }
  // A part that failed has already aborted the upload.
  if (st->failure) throw std::move(*err);
  st->finished = false;
  co_await fail(st, std::move(*err));
  co_return ObjectMetadata{};
}

awaitable<void> abort_writer(StatePtr st) {
  if (st->finished) co_return;
  st->finished = true;
  co_await abandon(st);
  st->upload_id.reset();
}

}  // namespace

Writer StorageClient::writer(std::string key, std::size_t chunk_size, std::size_t concurrency) const {
  auto st = std::make_shared<Writer::State>(*this, std::move(key));
  st->chunk = std::max<std::size_t>(chunk_size, 1);
  st->concurrency = std::max<std::size_t>(concurrency, 1);
  return Writer(std::move(st));
}

Writer::~Writer() { abandon_in_background(); }

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    abandon_in_background();
    st_ = std::move(other.st_);
  }
  return *this;
}

void Writer::abandon_in_background() noexcept {
  if (!st_ || st_->finished || !st_->upload_id) return;
  // Abandoned half-way: the parts in flight finish, then the upload is aborted.
  st_->finished = true;
  runtime::spawn(abandon(st_));
}

awaitable<void> Writer::write(std::string data) { return write_data(st_, std::move(data)); }
awaitable<ObjectMetadata> Writer::close() { return close_writer(st_); }
awaitable<void> Writer::abort() { return abort_writer(st_); }

}  // namespace wexa::s3
