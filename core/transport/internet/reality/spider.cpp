/*
 * Supplies what the spider needs around its requests: random draws, the links cut out of a page,
 * and a set of known paths per server name. What ExtractHrefs finds is fed to PathSets::Add, and
 * Pick later draws one member of the set through RandBetween. The sets share one mutex, which
 * Pick, Add and Size each hold for their whole body.
 */
#include "core/transport/internet/reality/spider.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace kh::reality {

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  if (a > b) std::swap(a, b);
  // Subtracting as unsigned keeps even INT64_MIN to INT64_MAX from overflowing. For 10 and 14 the
  // span is 4, so r % 4 gives 10 to 13, and the top four values of r are redrawn.
  const uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  uint64_t r = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return a;
  } while (r >= limit);
  return static_cast<int64_t>(static_cast<uint64_t>(a) + r % span);
}

std::vector<std::string> ExtractHrefs(std::string_view body) {
  static constexpr std::string_view kOpen = "href=\"";
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = body.find(kOpen, pos)) != std::string_view::npos) {
    size_t start = pos + kOpen.size();
    size_t end = body.find('"', start);
    if (end == std::string_view::npos) break;
    std::string_view value = body.substr(start, end - start);
    if (!value.empty() && (value[0] == '/' || value[0] == 'h')) out.emplace_back(value);
    pos = end + 1;
  }
  return out;
}

struct PathSets::Impl {
  mutable std::mutex mu;
  std::map<std::string, std::set<std::string>> sets;
};

std::shared_ptr<PathSets::Impl> PathSets::MakeImpl() { return std::make_shared<Impl>(); }

PathSets& PathSets::Process() {
  // Never deleted, so the sets stay usable while other static objects are destroyed at exit.
  static PathSets* sets = new PathSets();
  return *sets;
}

std::string PathSets::Pick(const std::string& server_name, const std::string& start) {
  std::lock_guard lock(impl_->mu);
  auto [it, inserted] = impl_->sets.try_emplace(server_name);
  if (inserted) it->second.insert(start);
  const auto& set = it->second;
  // Add may have created this set without keeping a single link; start is not inserted then,
  // because the entry already exists.
  if (set.empty()) return "/";
  auto at = set.begin();
  // The upper bound is exclusive, so the iterator stops before end().
  std::advance(at, RandBetween(0, static_cast<int64_t>(set.size())));
  return *at;
}

void PathSets::Add(const std::string& server_name, const std::vector<std::string>& hrefs) {
  const std::string prefix = "https://" + server_name;
  std::lock_guard lock(impl_->mu);
  auto& set = impl_->sets[server_name];
  for (std::string_view h : hrefs) {
    if (set.size() >= kMaxSpiderPaths) break;
    if (h.substr(0, prefix.size()) == prefix) h.remove_prefix(prefix.size());
    // An empty path (the bare site URL) is no request path; the start path covers the site root.
    if (!h.empty() && h.find('.') == std::string_view::npos) set.emplace(h);
  }
}

size_t PathSets::Size(const std::string& server_name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sets.find(server_name);
  return it == impl_->sets.end() ? 0 : it->second.size();
}

}  // namespace kh::reality
