/*
 * Keeps DNS answers by name and hands new ones to waiting lookups. UpdateRecord publishes a record
 * to the subscribers of its name and family, then stores it unless caching is off; FindRecords
 * reads both families and MergeRecords turns them into addresses or an error. Cleanup drops old
 * records and, after a large shrink, swaps in a new map while a thread moves the old entries over.
 * One mutex guards the maps and high watermark, a second the subscriptions, a third the periodic
 * cleanup's state. The controller must be owned by a shared_ptr, because starting a migration
 * calls shared_from_this.
 */
#include "core/app/dns/cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "core/common/log/log.h"

namespace kh::app::dns {

namespace {
constexpr std::string_view kCaller = "app/dns";
constexpr size_t kMigrationBatch = 4096;
constexpr size_t kPubBuffer = 16;

}  // namespace

std::string IPList(const std::vector<net::Address>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) s += " ";
    s += net::IPText(ips[i]);
  }
  return s + "]";
}

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

Error ErrRecordNotFound() {
  static const Error e = Error::New(kCaller, "record not found");
  return e;
}
bool IsRecordNotFound(const Error& e) { return e && e.Cause() == ErrRecordNotFound(); }

Error RCodeError(uint16_t rcode) { return core::dns::ErrRCode(rcode); }

IPRecord RecordFromAnswer(const PartialAnswer& a, TimePoint now) {
  IPRecord rec;
  rec.ReqID = a.Head.ID;
  rec.RCode = a.Head.RCode;
  rec.RawHeader = a.Head;
  std::optional<TimePoint> expire;
  for (const Resource& r : a.Answers) {
    // Records of every type count towards the expiry, not only addresses: a CNAME with TTL 600, an
    // A with 0 and an AAAA with 50 give min(600, 1, 50), so the record lasts 1 second.
    uint32_t ttl = r.TTL == 0 ? 1 : r.TTL;
    TimePoint e = now + std::chrono::seconds(ttl);
    if (!expire || e < *expire) expire = e;
    // The length check comes before the bytes are indexed or copied; an address record of the
    // wrong length adds no address, though its TTL has already counted.
    if (r.Type == kTypeA && r.Data.size() == 4) {
      rec.IP.push_back(net::Address::IPv4({r.Data[0], r.Data[1], r.Data[2], r.Data[3]}));
    } else if (r.Type == kTypeAAAA && r.Data.size() == 16) {
      std::array<uint8_t, 16> b;
      std::copy(r.Data.begin(), r.Data.end(), b.begin());
      rec.IP.push_back(net::Address::IPv6(b));
    }
  }
  rec.Expire = expire.value_or(now + std::chrono::seconds(300));
  return rec;
}

namespace {
Merged One(const IPRecordPtr& r, TimePoint now) {
  Merged m;
  if (!r) {
    m.Err = ErrRecordNotFound();
    return m;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->Expire - now).count();
  // Seconds until expiry, rounded up: 0 or below once expired. Error records keep theirs too, so
  // that an empty or failed answer is remembered for its time.
  m.TTL = left > 0 ? (left + 999) / 1000 : -((-left) / 1000);
  // The response code is tested before the addresses, so a record with a non-zero code yields an
  // error even if it holds some.
  if (r->RCode != 0) {
    m.Err = RCodeError(r->RCode);
  } else if (r->IP.empty()) {
    m.Err = core::dns::ErrEmptyResponse();
  } else {
    m.IPs = r->IP;
  }
  return m;
}
// Errors count as the same when their texts match, so two families failing alike report one error
// instead of a combined pair.
bool SameError(const Error& a, const Error& b) { return a == b || (a && b && a.String() == b.String()); }
}  // namespace

Merged MergeRecords(const IPRecordPtr& a, const IPRecordPtr& aaaa, bool want4, bool want6, TimePoint now) {
  if (want4 && !want6) return One(a, now);
  if (want6 && !want4) return One(aaaa, now);
  Merged m4 = One(a, now);
  // Not-found is returned before anything is merged, with IPv4 checked first, so a missing family
  // is never hidden by the other one's addresses or error.
  if (IsRecordNotFound(m4.Err)) return m4;
  Merged m6 = One(aaaa, now);
  // A family never asked for is not an answer: the lookup must fetch it rather than serve the
  // other family alone.
  if (IsRecordNotFound(m6.Err)) return m6;
  Merged out;
  out.IPs = m4.IPs;
  out.IPs.insert(out.IPs.end(), m6.IPs.begin(), m6.IPs.end());
  if (!out.IPs.empty()) {
    // A two-family result is capped at 300 seconds: TTLs of 600 and 500 give 300, while 30 and 5
    // give 5. A family without addresses does not lower it.
    out.TTL = 300;
    if (!m4.IPs.empty()) out.TTL = std::min(out.TTL, m4.TTL);
    if (!m6.IPs.empty()) out.TTL = std::min(out.TTL, m6.TTL);
    return out;
  }
  out.Err = SameError(m4.Err, m6.Err) ? m4.Err : Combine({m4.Err, m6.Err});
  // With no address in either family the failure is remembered only as long as the shorter one: an
  // empty answer with 300 seconds left and an error code with 60 give 60.
  out.TTL = std::min(m4.TTL, m6.TTL);
  return out;
}

CacheController::CacheController(std::string name, CacheSettings settings, Clock clock)
    : name_(std::move(name)),
      settings_(settings),
      clock_(clock ? std::move(clock) : SystemClock()),
      ips_(std::make_shared<Map>()) {}

CacheController::~CacheController() {
  if (migration_.joinable()) {
    // The migration thread holds a reference to the controller, so this destructor can run on that
    // very thread, where a join would wait for itself.
    if (migration_.get_id() == std::this_thread::get_id()) {
      migration_.detach();  // the migration held the last reference
    } else {
      migration_.join();
    }
  }
}

Merged CacheController::FindRecords(const std::string& fqdn, bool want4, bool want6) const {
  std::shared_lock lock(mu_);
  auto it = ips_->find(fqdn);
  // The old map is needed only when the name is absent from the new one: UpdateRecord copies the
  // old entry across before changing it, so an entry it puts in the new map lacks neither family.
  if (it == ips_->end() && dirty_) {
    auto d = dirty_->find(fqdn);
    if (d != dirty_->end()) return MergeRecords(d->second.A, d->second.AAAA, want4, want6, clock_());
  }
  if (it == ips_->end()) return Merged{{}, 0, ErrRecordNotFound()};
  return MergeRecords(it->second.A, it->second.AAAA, want4, want6, clock_());
}

// The record must not be null, since its addresses are read for the log. Publishing comes first
// and does not depend on storage, so waiters are served even with the cache disabled.
void CacheController::UpdateRecord(const std::string& fqdn, uint16_t qtype, IPRecordPtr record) {
  Publish(Topic(fqdn, qtype), PubMessage{record, {}});
  if (settings_.DisableCache) {
    log::LogInfo(Context(), kCaller, name_, " got answer: ", fqdn, " ", qtype == kTypeAAAA ? "AAAA" : "A", " -> ",
                 IPList(record->IP));
    return;
  }
  IPRecordPtr other;
  bool is6 = qtype == kTypeAAAA;
  {
    std::unique_lock lock(mu_);
    Entry e;
    auto it = ips_->find(fqdn);
    if (it != ips_->end()) {
      // Starts from the existing entry, taken from the old map if it has not been moved yet, so
      // that storing one family keeps the other.
      e = it->second;
    } else if (dirty_) {
      if (auto d = dirty_->find(fqdn); d != dirty_->end()) e = d->second;
    }
    (is6 ? e.AAAA : e.A) = record;
    other = is6 ? e.A : e.AAAA;
    (*ips_)[fqdn] = e;
    high_watermark_ = std::max(high_watermark_, ips_->size());
  }
  // A waiter for both families is served at once when the other record is still valid.
  if (other && other->Expire > clock_()) Publish(Topic(fqdn, is6 ? kTypeA : kTypeAAAA), PubMessage{other, {}});
  log::LogInfo(Context(), kCaller, name_, " got answer: ", fqdn, " ", is6 ? "AAAA" : "A", " -> ", IPList(record->IP));
}

void CacheController::PublishError(const std::string& fqdn, uint16_t qtype, Error err) {
  Publish(Topic(fqdn, qtype), PubMessage{nullptr, std::move(err)});
}

// Only a weak pointer is stored, so the caller's handle alone keeps the channel alive. The sweep
// visits all subscriptions under the lock, which makes its cost grow with their number.
std::shared_ptr<PubChannel> CacheController::Subscribe(Executor ex, const std::string& fqdn, uint16_t qtype) {
  auto ch = std::make_shared<PubChannel>(ex, kPubBuffer);
  std::lock_guard lock(pub_mu_);
  // Closed (destroyed) subscribers are dropped as new ones come.
  for (auto it = subs_.begin(); it != subs_.end();) it = it->second.expired() ? subs_.erase(it) : std::next(it);
  subs_.emplace(Topic(fqdn, qtype), ch);
  return ch;
}

// Live channels are collected under the lock and sent to after it is released. With a buffer of
// 16, a subscriber that reads nothing during 40 messages keeps the first 16.
void CacheController::Publish(const std::string& topic, PubMessage msg) {
  std::vector<std::shared_ptr<PubChannel>> targets;
  {
    std::lock_guard lock(pub_mu_);
    auto [lo, hi] = subs_.equal_range(topic);
    for (auto it = lo; it != hi; ++it)
      if (auto ch = it->second.lock()) targets.push_back(std::move(ch));
  }
  // Never waits: a full or closed subscriber misses the message.
  for (auto& ch : targets) (void)ch->try_send(boost::system::error_code{}, msg);
}

void CacheController::Cleanup() {
  TimePoint now = clock_();
  TimePoint limit = now;
  // With a limit of 60 seconds, a record that expired 30 seconds ago stays and one that expired 90
  // seconds ago goes.
  if (settings_.ServeStale && settings_.ServeExpiredTTL != 0) limit = now - std::chrono::seconds(settings_.ServeExpiredTTL);
  std::shared_ptr<Map> old;
  {
    std::unique_lock lock(mu_);
    // Swapping again now would overwrite dirty_ and hide the entries that Migrate has not moved
    // yet.
    if (dirty_) return;  // a migration is running
    for (auto it = ips_->begin(); it != ips_->end();) {
      Entry& e = it->second;
      if (e.A && e.A->Expire < limit) e.A.reset();
      if (e.AAAA && e.AAAA->Expire < limit) e.AAAA.reset();
      it = (!e.A && !e.AAAA) ? ips_->erase(it) : std::next(it);
    }
    size_t n = ips_->size();
    high_watermark_ = std::max(high_watermark_, n);
    size_t peak = high_watermark_;
    size_t reduction = peak - n;
    // Both conditions must hold: falling from 20000 to 3000 entries frees 17000, which is above
    // 10240 and above 65 percent of the peak (13000). The percentage is compared in whole numbers
    // by multiplying both sides.
    if (n > 0 && reduction > 10240 && reduction * 100 > peak * 65) {
      log::LogDebug(Context(), kCaller, name_, " shrinking cache map to reclaim memory.", " new_size=", n,
                    " peak_size_before_shrink=", peak, " reduction_since_peak=", reduction);
      old = ips_;
      dirty_ = old;
      ips_ = std::make_shared<Map>();
      ips_->reserve(static_cast<size_t>(static_cast<double>(n) * 1.1));
      // The new map is still empty here, but the migration will bring these n entries back, so n
      // is the right starting peak.
      high_watermark_ = n;
    } else if (n == 0 && peak >= 512) {
      log::LogDebug(Context(), kCaller, name_, " rebuilding empty cache map to reclaim memory.",
                    " size_before_cleanup=", n, " peak_size_before_rebuild=", peak);
      ips_ = std::make_shared<Map>();
      high_watermark_ = 0;
    }
  }
  if (old) {
    // Assigning to a std::thread that is still joinable terminates the program, so a finished
    // earlier migration has to be joined first.
    if (migration_.joinable()) migration_.join();
    migration_ = std::thread([self = shared_from_this(), old] { self->Migrate(old); });
  }
}

// Nothing writes to the old map once it has become dirty_, so the iterator stays valid while the
// lock is released between batches. 10000 entries take three batches: 4096, 4096 and 1808.
void CacheController::Migrate(std::shared_ptr<Map> old) {
  log::LogDebug(Context(), kCaller, name_, " starting background cache migration for ", old->size(), " items");
  auto it = old->begin();
  while (it != old->end()) {
    {
      std::unique_lock lock(mu_);
      for (size_t i = 0; i < kMigrationBatch && it != old->end(); ++i, ++it) {
        auto [pos, inserted] = ips_->try_emplace(it->first, it->second);
        if (!inserted) {
          // The new map's own records win; only missing ones come from the old map.
          if (!pos->second.A) pos->second.A = it->second.A;
          if (!pos->second.AAAA) pos->second.AAAA = it->second.AAAA;
        }
      }
    }
    std::this_thread::yield();
  }
  std::unique_lock lock(mu_);
  // Cleared only after the last batch, under the write lock, so a lookup finds each entry in one
  // map or the other throughout.
  dirty_.reset();
  log::LogDebug(Context(), kCaller, name_, " cache migration completed");
}

void CacheController::WaitMigration() {
  if (migration_.joinable()) migration_.join();
}

void CacheController::StartCleanup(Executor ex) {
  // The loop and its cancellation run on one strand, so a stop cannot fall between the loop's
  // check of the flag and the start of its wait.
  auto strand = boost::asio::make_strand(ex);
  auto timer = std::make_shared<boost::asio::steady_timer>(strand);
  {
    std::lock_guard lock(cleanup_mu_);
    if (cleanup_running_ || cleanup_stopped_) return;
    cleanup_running_ = true;
    // The stored callback holds the timer weakly, so once the loop has ended and freed its timer,
    // a late cancel does nothing.
    cancel_cleanup_ = [strand, weak_timer = std::weak_ptr<boost::asio::steady_timer>(timer)] {
      boost::asio::post(strand, [weak_timer] {
        if (auto t = weak_timer.lock()) t->cancel();
      });
    };
  }
  std::weak_ptr<CacheController> weak = weak_from_this();
  // The controller and timer are passed as parameters, which the coroutine keeps in its own frame;
  // captures would die with this lambda when StartCleanup returns, before the loop is done.
  auto loop = [](std::weak_ptr<CacheController> weak, std::shared_ptr<boost::asio::steady_timer> timer) -> Task<void> {
    for (;;) {
      {
        // This strong reference ends with the block, so the controller can be destroyed during the
        // 300-second wait instead of being kept alive by it.
        auto self = weak.lock();
        if (!self) co_return;
        std::lock_guard lock(self->cleanup_mu_);
        if (self->cleanup_stopped_) {
          self->cleanup_running_ = false;
          co_return;
        }
      }
      timer->expires_after(std::chrono::seconds(300));
      // The tuple form returns a cancelled wait as an error code rather than throwing, and the
      // loop then ends without another pass.
      auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto self = weak.lock();
      if (!self) co_return;
      if (ec) {
        std::lock_guard lock(self->cleanup_mu_);
        self->cleanup_running_ = false;
        co_return;
      }
      self->Cleanup();
      if (self->Size() == 0) {
        log::LogDebug(Context(), kCaller, self->name_, " nothing to do. stopping...");
        std::lock_guard lock(self->cleanup_mu_);
        self->cleanup_running_ = false;
        co_return;
      }
    }
  };
  boost::asio::co_spawn(strand, loop(weak, timer), boost::asio::detached);
}

// The flag is set before the cancel is posted: a loop that has not started sees the flag, and one
// already waiting gets the cancel. The callback is moved out and called without the lock, and a
// second call finds it empty.
void CacheController::StopCleanup() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cleanup_mu_);
    cleanup_stopped_ = true;
    cancel = std::move(cancel_cleanup_);
    cancel_cleanup_ = nullptr;
  }
  if (cancel) cancel();
}

size_t CacheController::Size() const {
  std::shared_lock lock(mu_);
  return ips_->size();
}
size_t CacheController::HighWatermark() const {
  std::shared_lock lock(mu_);
  return high_watermark_;
}
bool CacheController::Migrating() const {
  std::shared_lock lock(mu_);
  return dirty_ != nullptr;
}

}  // namespace kh::app::dns
