// Helpers shared by the S3 client tests: clients on the process's moto
// server (or our fault proxy in front of it) and short ways to run and fail.
#pragma once

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "wexa/runtime.h"
#include "wexa/s3/client.h"
#include "wexa/testing/s3_server.h"

namespace wexa::s3::test {

using namespace std::chrono_literals;

template <class T>
T run(awaitable<T> task) {
  return runtime::io(std::move(task));
}

// Layers small enough for tests; the time-outs stay generous so a loaded
// machine does not fail a test that is not about them.
inline Layers quick_layers() {
  Layers l;
  l.backoff_min = 10ms;
  l.backoff_max = 50ms;
  l.operation_timeout = 20s;
  l.io_timeout = 20s;
  return l;
}

inline ClientConfig config_for(const std::string& endpoint, const std::string& bucket) {
  ClientConfig c;
  c.endpoint = endpoint;
  c.bucket = bucket;
  c.access_key_id = "testing";
  c.secret_access_key = "testing";
  c.layers = quick_layers();
  return c;
}

// A fresh bucket on the shared moto server and a client for it.
inline StorageClient fresh_client(const std::string& stem, std::string* bucket_out = nullptr) {
  testing::S3Server& server = testing::S3Server::shared();
  std::string bucket = testing::S3Server::unique_bucket(stem);
  server.create_bucket(bucket);
  if (bucket_out) *bucket_out = bucket;
  return StorageClient::build(config_for(server.endpoint(), bucket));
}

// Every object below the client's root, key -> content, read back whole.
inline std::map<std::string, std::string> contents_of(StorageClient c) {
  Lister lister = c.list("/", ListOptions{true, std::nullopt, std::nullopt});
  std::map<std::string, std::string> out;
  while (std::optional<std::vector<storage::BackendEntry>> page = run(lister.next())) {
    for (const storage::BackendEntry& e : *page) out[e.path] = run(c.read(e.path));
  }
  return out;
}

// The StorageError that `task` fails with; fails the test when it succeeds.
template <class T>
std::optional<StorageError> storage_failure(awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (const Error& e) {
    const StorageError* s = storage_error(e);
    EXPECT_NE(s, nullptr) << e.text();
    if (s) return *s;
    return std::nullopt;
  }
  ADD_FAILURE() << "expected a storage error";
  return std::nullopt;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A plain unsigned GET (moto checks no signatures): status and body.
inline std::pair<long, std::string> raw_get(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

// Stores `body` at `key` of `bucket` exactly as given, with a plain unsigned
// PUT: curl would otherwise fold "." and ".." segments of the URL away, and
// our client sends what curl makes of it.
inline void put_literal(const std::string& endpoint, const std::string& bucket, const std::string& key,
                        const std::string& body) {
  std::string path;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      path += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      path += buf;
    }
  }
  std::string url = endpoint + "/" + bucket + "/" + path;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // curl's default type for a body is a form, which moto takes apart.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  ASSERT_EQ(status, 200) << "PUT " << url << ": " << curl_easy_strerror(rc);
}

}  // namespace wexa::s3::test
