#include "core/transport/internet/reality/spider.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace kh::reality {

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  if (a > b) std::swap(a, b);
  const uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  uint64_t r = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return a;
  } while (r >= limit);
  return static_cast<int64_t>(static_cast<uint64_t>(a) + r % span);
}

std::vector<std::string> ExtractHrefs(std::string_view body, size_t limit) {
  static constexpr std::string_view kOpen = "href=\"";
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < limit && (pos = body.find(kOpen, pos)) != std::string_view::npos) {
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
  struct Site {
    // A vector: a pick indexes it in constant time, and at kMaxSpiderPaths entries the linear
    // search for duplicates is cheap.
    std::vector<std::string> paths;
    uint64_t last_used = 0;
  };
  mutable std::mutex mu;
  std::map<std::string, Site, std::less<>> sites;
  uint64_t clock = 0;

  // The server name's site, made (with `start` as only path when given) when missing; the one
  // used longest ago goes when kMaxSpiderSites are kept.
  Site& Get(const std::string& server_name, const std::string* start) {
    auto it = sites.find(server_name);
    if (it == sites.end()) {
      if (sites.size() >= kMaxSpiderSites) {
        auto oldest = std::min_element(sites.begin(), sites.end(), [](const auto& a, const auto& b) {
          return a.second.last_used < b.second.last_used;
        });
        sites.erase(oldest);
      }
      it = sites.emplace(server_name, Site{}).first;
      if (start) it->second.paths.push_back(*start);
    }
    it->second.last_used = ++clock;
    return it->second;
  }
};

std::shared_ptr<PathSets::Impl> PathSets::MakeImpl() { return std::make_shared<Impl>(); }

PathSets& PathSets::Process() {
  static PathSets* sets = new PathSets();
  return *sets;
}

std::string PathSets::Pick(const std::string& server_name, const std::string& start) {
  std::lock_guard lock(impl_->mu);
  const auto& paths = impl_->Get(server_name, &start).paths;
  if (paths.empty()) return "/";
  return paths[static_cast<size_t>(RandBetween(0, static_cast<int64_t>(paths.size())))];
}

void PathSets::Add(const std::string& server_name, const std::vector<std::string>& hrefs) {
  const std::string prefix = "https://" + server_name;
  std::lock_guard lock(impl_->mu);
  auto& paths = impl_->Get(server_name, nullptr).paths;
  for (std::string_view h : hrefs) {
    if (paths.size() >= kMaxSpiderPaths) break;
    if (h.substr(0, prefix.size()) == prefix) h.remove_prefix(prefix.size());
    // An empty path (the bare site URL) is no request path; the start path covers the site root.
    if (h.empty() || h.size() > kMaxSpiderPathLength || h.find('.') != std::string_view::npos) continue;
    if (std::find(paths.begin(), paths.end(), h) == paths.end()) paths.emplace_back(h);
  }
}

size_t PathSets::Size(const std::string& server_name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sites.find(server_name);
  return it == impl_->sites.end() ? 0 : it->second.paths.size();
}

size_t PathSets::Sites() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sites.size();
}

}  // namespace kh::reality
