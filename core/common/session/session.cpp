/*
 * Stores and reads the per-flow records and settings through the typed slots of Context. Records
 * such as Inbound and Content are kept as shared pointers, so a change to one is seen through
 * every context that carries it. Single settings are wrapped in small structs, and their readers
 * turn a missing entry into a default. Setting a value returns a new context, which the caller
 * must pass on for the value to be seen.
 */
#include "core/common/session/session.h"

#include <openssl/rand.h>

namespace kh::session {

namespace {
// Distinct wrapper types keep each value under its own key in the Context.
struct IDValue { ID id; };
// Context keys values by type alone: the three bool settings here would overwrite one another if
// stored as plain bool.
struct TimeoutOnlyValue { bool v; };
struct MitmServerNameValue { std::string v; };
struct MitmAlpn11Value { bool v; };
struct AllowedNetworkValue { net::Network v; };
struct IsReverseMuxValue { bool v; };
struct TrackedValue { std::shared_ptr<TrackedConnectionError> v; };
struct HandshakeTimeoutValue { std::chrono::nanoseconds v; };
}  // namespace

// Zero is drawn again because IDFromContext returns 0 for a context without an id.
ID NewID() {
  ID id = 0;
  while (id == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id;
}

Context ContextWithID(const Context& ctx, ID id) { return ctx.With(std::make_shared<IDValue>(IDValue{id})); }
ID IDFromContext(const Context& ctx) {
  auto v = ctx.Value<IDValue>();
  return v ? v->id : 0;
}

// The caller's pointer itself is stored, not a copy of the record. A null pointer is stored too
// and hides a record set further up, so the reader then gets nullptr.
Context ContextWithInbound(const Context& ctx, std::shared_ptr<Inbound> in) { return ctx.With(std::move(in)); }
std::shared_ptr<Inbound> InboundFromContext(const Context& ctx) { return ctx.Value<Inbound>(); }
Context ContextWithOutbounds(const Context& ctx, std::shared_ptr<Outbounds> obs) { return ctx.With(std::move(obs)); }
std::shared_ptr<Outbounds> OutboundsFromContext(const Context& ctx) { return ctx.Value<Outbounds>(); }
Context ContextWithContent(const Context& ctx, std::shared_ptr<Content> c) { return ctx.With(std::move(c)); }
std::shared_ptr<Content> ContentFromContext(const Context& ctx) { return ctx.Value<Content>(); }
// The new content and outbound records shadow those inherited from ctx, so a forced outbound tag
// set there is not seen in the new flow, while other values such as the id still are. The list
// starts with one element, so its last entry, the current hop, exists from the beginning.
Context ContextWithNewFlow(const Context& ctx, std::shared_ptr<Inbound> in, const SniffingRequest& sniffing) {
  auto content = std::make_shared<Content>();
  content->SniffingRequest = sniffing;
  auto outbounds = std::make_shared<Outbounds>();
  outbounds->push_back(std::make_shared<Outbound>());
  return ContextWithOutbounds(ContextWithContent(ContextWithInbound(ctx, std::move(in)), std::move(content)),
                              std::move(outbounds));
}
Context ContextWithSockopt(const Context& ctx, std::shared_ptr<Sockopt> s) { return ctx.With(std::move(s)); }
std::shared_ptr<Sockopt> SockoptFromContext(const Context& ctx) { return ctx.Value<Sockopt>(); }

Context ContextWithTimeoutOnly(const Context& ctx, bool only) {
  return ctx.With(std::make_shared<TimeoutOnlyValue>(TimeoutOnlyValue{only}));
}
// A missing entry and a stored false read the same.
bool TimeoutOnlyFromContext(const Context& ctx) {
  auto v = ctx.Value<TimeoutOnlyValue>();
  return v && v->v;
}
Context ContextWithHandshakeTimeout(const Context& ctx, std::chrono::nanoseconds timeout) {
  return ctx.With(std::make_shared<HandshakeTimeoutValue>(HandshakeTimeoutValue{timeout}));
}
// Returns an optional so that a timeout of zero stays distinct from none being set.
std::optional<std::chrono::nanoseconds> HandshakeTimeoutFromContext(const Context& ctx) {
  auto v = ctx.Value<HandshakeTimeoutValue>();
  if (!v) return std::nullopt;
  return v->v;
}
Context ContextWithMitmServerName(const Context& ctx, std::string name) {
  return ctx.With(std::make_shared<MitmServerNameValue>(MitmServerNameValue{std::move(name)}));
}
std::string MitmServerNameFromContext(const Context& ctx) {
  auto v = ctx.Value<MitmServerNameValue>();
  return v ? v->v : std::string();
}
Context ContextWithMitmAlpn11(const Context& ctx, bool alpn11) {
  return ctx.With(std::make_shared<MitmAlpn11Value>(MitmAlpn11Value{alpn11}));
}
bool MitmAlpn11FromContext(const Context& ctx) {
  auto v = ctx.Value<MitmAlpn11Value>();
  return v && v->v;
}
Context ContextWithTrackedConnectionError(const Context& ctx, std::shared_ptr<TrackedConnectionError> t) {
  return ctx.With(std::make_shared<TrackedValue>(TrackedValue{std::move(t)}));
}
// Does nothing when the flow has no tracker or a null one, so outbounds can report without
// checking first.
void SubmitOutboundErrorToOriginator(const Context& ctx, const Error& e) {
  if (auto v = ctx.Value<TrackedValue>(); v && v->v) v->v->SubmitError(e);
}
void SubmitOutboundDialedToOriginator(const Context& ctx) {
  if (auto v = ctx.Value<TrackedValue>(); v && v->v) v->v->SubmitDialed();
}
Context ContextWithAllowedNetwork(const Context& ctx, net::Network n) {
  return ctx.With(std::make_shared<AllowedNetworkValue>(AllowedNetworkValue{n}));
}
// Unknown is the answer when no network was set, so callers cannot tell that from a stored
// Unknown.
net::Network AllowedNetworkFromContext(const Context& ctx) {
  auto v = ctx.Value<AllowedNetworkValue>();
  return v ? v->v : net::Network::Unknown;
}
Context ContextWithIsReverseMux(const Context& ctx, bool b) {
  return ctx.With(std::make_shared<IsReverseMuxValue>(IsReverseMuxValue{b}));
}
bool IsReverseMuxFromContext(const Context& ctx) {
  auto v = ctx.Value<IsReverseMuxValue>();
  return v && v->v;
}

// An existing content record is changed in place, so ctx and every other context sharing it see
// the tag as well. Only when there is none does the returned context differ from ctx, and then the
// tag is reachable only through that result.
Context SetForcedOutboundTagToContext(const Context& ctx, const std::string& tag) {
  auto content = ContentFromContext(ctx);
  Context out = ctx;
  if (!content) {
    content = std::make_shared<Content>();
    out = ContextWithContent(ctx, content);
  }
  content->SetAttribute("forcedOutboundTag", tag);
  return out;
}

// Gives an empty string alike for no content record, no such attribute and an empty tag.
std::string GetForcedOutboundTagFromContext(const Context& ctx) {
  auto content = ContentFromContext(ctx);
  return content ? content->Attribute("forcedOutboundTag") : std::string();
}

// An empty error must stay empty, or success would turn into a failure, and id 0 means there is
// nothing to prefix. Otherwise id 9 turns "app/x: y" into "[9] app/x: y".
Error WithSessionPrefix(const Context& ctx, Error e) {
  ID id = IDFromContext(ctx);
  if (!id || !e) return e;
  return e.WithPrefix(std::to_string(id));
}

}  // namespace kh::session
