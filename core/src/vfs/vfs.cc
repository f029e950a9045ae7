/*
 * Maps workspace paths to mounts and storage clients. OperatorPool builds one StorageClient per
 * mount namespace key on first request and returns that cached client afterwards, all under one
 * mutex. limit_http wraps cached and later clients in one shared Semaphore. Vfs::create validates
 * mounts and indexes them by name, and resolve checks a path's mount and mode against the
 * requested access before returning the mount, its pooled client and the backend key.
 */
#include "wexa/vfs/vfs.h"

#include <algorithm>

#include "name_cache.h"
#include "wexa/text.h"

namespace wexa::vfs {

// ---------------------------------------------------------------------------
struct OperatorPool::State {
  mutable std::mutex mu;
  std::map<std::string, StorageClient> clients;  // GUARDED_BY(mu); by namespace key
  std::optional<Semaphore> limit;                 // set by limit_http, before sharing
  std::function<void(s3::ClientConfig&)> adjust;  // test hook
};

OperatorPool::OperatorPool() : st_(std::make_unique<State>()) {}
OperatorPool::OperatorPool(OperatorPool&&) noexcept = default;
OperatorPool& OperatorPool::operator=(OperatorPool&&) noexcept = default;
OperatorPool::~OperatorPool() = default;

namespace {

s3::ClientConfig client_config(const Mount& mount) {
  const Profile& p = mount.profile;
  s3::ClientConfig c;
  std::string_view bucket = text::trim(mount.bucket);
  // A mount's own bucket wins; a blank one falls back to the profile's bucket.
  c.bucket = std::string(bucket.empty() ? text::trim(p.bucket) : bucket);
  std::string_view region = text::trim(p.region);
  c.region = region.empty() ? "us-east-1" : std::string(region);
  c.endpoint = std::string(text::trim(p.endpoint));
  c.root = std::string(text::trim(p.root));
  // A blank key id means the usual credential sources, even with a secret set.
  if (!text::is_blank(p.access_key_id)) {
    c.access_key_id = std::string(text::trim(p.access_key_id));
    c.secret_access_key = std::string(text::trim(p.secret_access_key));
  }
  c.virtual_host_style = p.virtual_host_style;
  return c;
}

}  // namespace

StorageClient OperatorPool::get(const Mount& mount) const {
  std::lock_guard lock(st_->mu);
  std::string key = mount.namespace_key();
  auto it = st_->clients.find(key);
  // Mounts sharing a namespace key share one client, so the config of whichever mount came first
  // decides; later mounts with that key are not reconfigured.
  if (it != st_->clients.end()) return it->second;
  s3::ClientConfig config = client_config(mount);
  if (st_->adjust) st_->adjust(config);
  StorageClient client = StorageClient::build(std::move(config));
  // Clients built after limit_http draw from the same semaphore as the ones it rewrapped.
  if (st_->limit) client = client.with_http_limit(*st_->limit);
  st_->clients.emplace(std::move(key), client);
  return client;
}

void OperatorPool::limit_http(std::size_t n) {
  if (n == 0) fail("concurrency must be positive");
  // A count of zero fails before the lock is taken or anything changes.
  Semaphore limit(n);
  std::lock_guard lock(st_->mu);
  // Each cached entry is replaced by its limited form, so later get calls return limited clients.
  for (auto& [key, client] : st_->clients) client = client.with_http_limit(limit);
  st_->limit = std::move(limit);
}

std::size_t OperatorPool::size() const {
  std::lock_guard lock(st_->mu);
  return st_->clients.size();
}

void OperatorPool::TEST_configure(std::function<void(s3::ClientConfig&)> adjust) {
  std::lock_guard lock(st_->mu);
  st_->adjust = std::move(adjust);
}

// ---------------------------------------------------------------------------
std::shared_ptr<Vfs> Vfs::create(std::vector<Mount> mounts, OperatorPool pool,
                                 std::optional<Db> db) {
  std::map<std::string, Mount> by_name;
  for (Mount& m : mounts) {
    // A mount name must be one non-empty segment, since it becomes the first segment of every path
    // under it.
    if (m.name.empty() || m.name.find('/') != std::string::npos) fail("invalid mount name");
    VPath root = VPath::parse("/" + m.name);
    // The parsed root must give the name back unchanged, which is reported as the name not being
    // in NFC.
    if (root.mount() != m.name) fail("mount name must be NFC");
    std::string prefix = path::prefix(m.prefix);
    // Parsed only for its checks; the VPath itself is dropped.
    if (!prefix.empty()) VPath::parse("/mount/" + prefix);
    if (by_name.contains(m.name)) fail("duplicate mount");
    // The name is copied before m is moved into the map, since key and value come from the same
    // Mount.
    std::string name = m.name;
    by_name.emplace(std::move(name), std::move(m));
  }
  return std::shared_ptr<Vfs>(new Vfs(std::move(by_name), std::move(pool), std::move(db)));
}

Vfs::Vfs(std::map<std::string, Mount> mounts, OperatorPool pool, std::optional<Db> db)
    : mounts_(std::move(mounts)),
      pool_(std::move(pool)),
      db_(std::move(db)),
      names_(std::make_shared<NameCache>()) {}

std::vector<const Mount*> Vfs::mounts() const {
  // The map is already in byte order of the names.
  std::vector<const Mount*> out;
  out.reserve(mounts_.size());
  for (const auto& [name, m] : mounts_) out.push_back(&m);
  return out;
}

const Mount* Vfs::find_mount(const std::string& name) const {
  auto it = mounts_.find(name);
  return it == mounts_.end() ? nullptr : &it->second;
}

Resolved Vfs::resolve(const VPath& path, bool write, bool full) const {
  const Mount* mount = find_mount(path.mount());
  if (!mount) fail_with(VfsError::outside_workspace());
  // Writing needs any mode but Read, full access needs exactly Full, and both refusals report
  // read_only.
  if ((write && mount->mode == MountMode::Read) || (full && mount->mode != MountMode::Full)) {
    fail_with(VfsError::read_only());
  }
  // The client comes from the pool, so all paths of one namespace resolve to the same client.
  StorageClient client = pool_.get(*mount);
  std::string key = mount->backend_key(path);
  return Resolved{mount, std::move(client), std::move(key)};
}

}  // namespace wexa::vfs
