// The answer cache of one name server, with the publish/subscribe service that hands answers to
// the lookups waiting for them.
//
// Entries are keyed by the fully-qualified name and hold one record per family (A and AAAA).
// Lookups take the read lock; storing, cleanup and each migration batch take the write lock. A
// cleanup pass drops expired records (stale ones are kept up to "serveExpiredTTL" seconds past
// their expiry when serving stale answers); after a large shrink the map is rebuilt and the old
// entries are moved over in batches of 4096, so lookups never wait long.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/app/dns/message.h"
#include "core/common/errors/result.h"
#include "core/common/net/address.h"
#include "core/common/task/task.h"
#include "core/core/features/dns.h"

namespace kh::app::dns {

using TimePoint = std::chrono::system_clock::time_point;
// The wall clock; replaceable for tests.
using Clock = std::function<TimePoint()>;
Clock SystemClock();

struct IPRecord {
  uint16_t ReqID = 0;
  std::vector<net::Address> IP;
  TimePoint Expire;
  uint16_t RCode = 0;
  Header RawHeader;
};
using IPRecordPtr = std::shared_ptr<const IPRecord>;

// "record not found": no cached record.
Error ErrRecordNotFound();
bool IsRecordNotFound(const Error& e);
// "rcode: " + code
Error RCodeError(uint16_t rcode);

// An answer turned into a record: A and AAAA addresses of the answer section; `Expire` is now plus
// the smallest TTL of any record (a TTL of 0 counts as 1 second), or now + 300 s without records.
IPRecord RecordFromAnswer(const PartialAnswer& a, TimePoint now);

// The result of one family's record, or both merged: addresses with a TTL in seconds (negative
// once expired), or an error.
struct Merged {
  std::vector<net::Address> IPs;
  int64_t TTL = 0;
  Error Err;
};
Merged MergeRecords(const IPRecordPtr& a, const IPRecordPtr& aaaa, bool want4, bool want6, TimePoint now);

struct CacheSettings {
  bool DisableCache = false;
  bool ServeStale = false;
  uint32_t ServeExpiredTTL = 0;  // seconds; 0: stale answers never expire
};

// A published record (or an error from the sender) for one name and family.
struct PubMessage {
  IPRecordPtr Record;
  Error Err;
};
using PubChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PubMessage)>;

class CacheController : public std::enable_shared_from_this<CacheController> {
 public:
  CacheController(std::string name, CacheSettings settings, Clock clock = {});
  ~CacheController();

  const std::string& Name() const { return name_; }
  const CacheSettings& Settings() const { return settings_; }
  TimePoint Now() const { return clock_(); }

  // The records of `fqdn` (current map, then the migrating one), merged for the families.
  Merged FindRecords(const std::string& fqdn, bool want4, bool want6) const;

  // Stores an answer for `fqdn` of type A or AAAA and publishes it (see the header comment).
  void UpdateRecord(const std::string& fqdn, uint16_t qtype, IPRecordPtr record);
  // Tells the waiters of `fqdn`'s family that the query failed.
  void PublishError(const std::string& fqdn, uint16_t qtype, Error err);

  // A subscription to `fqdn`'s family; unsubscribed when the returned handle is destroyed.
  std::shared_ptr<PubChannel> Subscribe(Executor ex, const std::string& fqdn, uint16_t qtype);

  // One cleanup pass (run every 300 s while there are entries).
  void Cleanup();
  // Starts the periodic cleanup on `ex` when it is not running.
  void StartCleanup(Executor ex);
  // Ends the periodic cleanup for good (the DNS client is closing): its timer would otherwise
  // keep the core's event loop busy for up to 300 s.
  void StopCleanup();
  // Waits for a background migration to finish (tests).
  void WaitMigration();

  size_t Size() const;
  size_t HighWatermark() const;
  bool Migrating() const;

 private:
  struct Entry {
    IPRecordPtr A;
    IPRecordPtr AAAA;
  };
  using Map = std::unordered_map<std::string, Entry>;
  static std::string Topic(const std::string& fqdn, uint16_t qtype) {
    return fqdn + (qtype == kTypeAAAA ? "6" : "4");
  }
  void Publish(const std::string& topic, PubMessage msg);
  void Migrate(std::shared_ptr<Map> old);

  const std::string name_;
  const CacheSettings settings_;
  Clock clock_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Map> ips_;
  std::shared_ptr<Map> dirty_;  // the old map while a migration runs
  size_t high_watermark_ = 0;
  std::thread migration_;

  std::mutex pub_mu_;
  std::multimap<std::string, std::weak_ptr<PubChannel>> subs_;

  std::mutex cleanup_mu_;
  bool cleanup_running_ = false;
  bool cleanup_stopped_ = false;
  std::function<void()> cancel_cleanup_;  // cancels the running cleanup's wait, on its strand
};

// Addresses as "[a b c]", for log lines.
std::string IPList(const std::vector<net::Address>& ips);

}  // namespace kh::app::dns
