// Plain DNS over UDP: one long-lived flow through the dispatcher per server, random query IDs,
// answers matched to their pending question.
#include "core/app/dns/nameserver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/buf/multi_buffer.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"

namespace kh::app::dns {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kCaller = "app/dns";
// How long a sent question is kept for matching. Expired entries are removed by the next Send, not
// by a timer, so until then a late answer still finds its question.
constexpr auto kPendingLife = std::chrono::seconds(8);

}  // namespace

// The base needs the name before any member exists, so a lambda builds it from `dest`, which is
// moved only afterwards. Upper-casing covers the whole name, including a domain in the address.
UDPServer::UDPServer(net::Destination dest, CacheSettings cache, ServerDepsPtr deps)
    : CachedServer([&] {
        std::string n = "UDP:" + dest.NetAddr();
        // toupper is undefined for negative values, hence the cast to unsigned char first.
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return n;
      }(),
                   cache, std::move(deps)),
      dest_(std::move(dest)) {}

// ReadLoop owns the link but holds the server only weakly. The interrupt wakes its pending read,
// after which it finds the server gone and ends.
UDPServer::~UDPServer() {
  if (link_) {
    link_->Reader->Interrupt();
    link_->Writer->Interrupt();
  }
}

void UDPServer::Close() {
  CachedServer::Close();
  std::shared_ptr<pipe::Link> link;
  {
    std::lock_guard lock(mu_);
    // Moving the link out under the lock leaves link_ null, so the destructor does not interrupt
    // it again, and the interrupts run without mu_ held.
    link = std::move(link_);
  }
  if (link) {
    link->Reader->Interrupt();
    link->Writer->Interrupt();
  }
}

Result<std::shared_ptr<pipe::Link>> UDPServer::EnsureLink(const Context& ctx) {
  // Held over both the check and the dispatch, so that two queries starting together share one
  // flow instead of opening two.
  std::lock_guard lock(mu_);
  if (link_) return link_;
  auto dispatcher = deps_->dispatcher.load();
  if (!dispatcher) return Error::New(kCaller, "no dispatcher for DNS queries to ", name_);
  // The flow outlives the query that happens to open it, so that query's cancellation must not
  // reach it.
  auto link = dispatcher->Dispatch(ctx.WithoutCancel(), dest_);
  if (!link.ok()) return link.error();
  link_ = std::make_shared<pipe::Link>(std::move(*link));
  asio::co_spawn(deps_->executor, ReadLoop(std::static_pointer_cast<UDPServer>(shared_from_this()), link_),
                 asio::detached);
  return link_;
}

void UDPServer::SendQuery(Context ctx, std::string fqdn, std::vector<uint8_t> client_ip, IPOption option,
                          steady_clock::time_point) {
  log::LogInfo(ctx, kCaller, name_, " querying DNS for: ", fqdn);
  for (uint16_t t : QueryTypes(option)) {
    // The first attempt does not force an OPT record; HandleAnswer repeats the question with one
    // if the answer is truncated.
    asio::co_spawn(deps_->executor, Send(shared_from_this(), ctx, fqdn, t, client_ip, false), asio::detached);
  }
}

Task<void> UDPServer::Send(std::shared_ptr<CachedServer>, Context ctx, std::string fqdn, uint16_t qtype, std::vector<uint8_t> client_ip,
                           bool force_opt) {
  auto link = EnsureLink(ctx);
  if (!link.ok()) {
    ReportError(fqdn, qtype, link.error());
    co_return;
  }
  uint16_t id;
  std::vector<uint8_t> wire;
  {
    std::lock_guard lock(mu_);
    auto now = steady_clock::now();
    // Purge requests that can no longer be answered.
    for (auto it = pending_.begin(); it != pending_.end();) it = it->second.expire < now ? pending_.erase(it) : std::next(it);
    // The ID is the key in pending_, so one that is still waiting is drawn again; reusing it would
    // overwrite another question.
    do id = NewQueryID();
    while (pending_.contains(id));
    QueryOptions qo;
    qo.client_ip = client_ip;
    qo.force_opt = force_opt;
    auto q = PackQuery(fqdn, qtype, id, qo);
    if (!q) co_return;
    wire = std::move(q->wire);
    // Stored before the write, because ReadLoop may handle the answer before the write returns.
    // Whether an OPT record was sent is read from the packed message, not from force_opt, and the
    // context is kept for a repeat.
    pending_[id] = Pending{fqdn, qtype, q->message.GetEDNS().has_value(), client_ip, now + kPendingLife, ctx};
  }
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, wire);
  auto r = co_await (*link)->Writer->WriteMultiBuffer(std::move(mb));
  if (!r.ok()) {
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
      // Only the link this write used is dropped, as another coroutine may have replaced it
      // already. The next EnsureLink then dispatches a new flow.
      if (link_ == *link) link_.reset();
    }
    ReportError(fqdn, qtype, r.error());
  }
}

Task<void> UDPServer::ReadLoop(std::weak_ptr<UDPServer> weak, std::shared_ptr<pipe::Link> link) {
  for (;;) {
    auto mb = co_await link->Reader->ReadMultiBuffer();
    // Locked only after the read has returned, so a loop waiting for data does not keep the server
    // alive.
    auto self = weak.lock();
    if (!self) co_return;  // the server is gone; its destructor interrupted the link
    if (!mb.ok()) {
      std::lock_guard lock(self->mu_);
      if (self->link_ == link) self->link_.reset();
      co_return;
    }
    for (auto& b : *mb) {
      // An answer must come from the server it was sent to.
      if (b.UDP() && !(b.UDP()->address == self->dest_.address && b.UDP()->port == self->dest_.port)) continue;
      self->HandleAnswer(b.Bytes());
    }
  }
}

void UDPServer::HandleAnswer(std::span<const uint8_t> packet) {
  auto a = ParseAnswer(packet);
  if (!a.ok()) {
    log::LogErrorf(Context(), kCaller, name_, " fail to parse responded DNS udp");
    return;
  }
  Pending req;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(a->Head.ID);
    if (it == pending_.end()) {
      log::LogErrorf(Context(), kCaller, name_, " cannot find the pending request");
      return;
    }
    // The answer must be to this question.
    const Pending& p = it->second;
    // The entry stays in the map on a mismatch, so the right answer can still arrive and be
    // matched.
    if (!a->Head.Response || !AnswersQuestion(*a, p.fqdn, p.qtype)) {
      log::LogInfo(Context(), kCaller, name_, " ignores an answer that does not match its question");
      return;
    }
    // Taken out under the lock, so a duplicate of this answer finds nothing. What follows works on
    // the copy, without mu_ held.
    req = std::move(it->second);
    pending_.erase(it);
  }
  // A question that already had an OPT record is not repeated, which limits the retry to one; its
  // truncated answer is stored with the records it has. The repeat goes through Send and gets a
  // new ID.
  if (a->Head.Truncated && !req.had_opt) {
    // Ask again with an OPT record, which allows a larger answer.
    asio::co_spawn(deps_->executor, Send(shared_from_this(), req.ctx, req.fqdn, req.qtype, req.client_ip, true),
                   asio::detached);
    return;
  }
  StoreAnswer(req.fqdn, req.qtype, *a);
}

}  // namespace kh::app::dns
