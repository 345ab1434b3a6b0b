// The spider of an unverified REALITY connection: the server forwarded the handshake to the real
// website (or someone redirected it), so the client behaves like a browser on that website for a
// while before it gives up, fetching pages over HTTP/2 on the connection it already has.
//
// The paths it has seen are kept per server name for the life of the process and extended with
// the site-local links of every page fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/stream/stream.h"
#include "core/transport/internet/reality/config.h"

namespace kh::reality {

// A cryptographically random whole number from the smaller to below the larger of a and b; a when
// they are equal.
int64_t RandBetween(int64_t a, int64_t b);

// Every value of href="..." in `body` that starts with "/" or "h".
std::vector<std::string> ExtractHrefs(std::string_view body);

// Most paths kept for one server name: the set is process-wide and fed by the pages a website
// serves, so a site with endless distinct links would otherwise grow it (and each pick's walk)
// without bound.
inline constexpr size_t kMaxSpiderPaths = 4096;

// The path sets, one per server name, under one lock.
class PathSets {
 public:
  // A random member of the server name's set, created with `start` as only member when missing;
  // "/" when the set is empty.
  std::string Pick(const std::string& server_name, const std::string& start);
  // Adds the links of a page: a leading "https://" + server name is stripped, and values without
  // a "." are added (an empty one is not), until the set holds kMaxSpiderPaths.
  void Add(const std::string& server_name, const std::vector<std::string>& hrefs);
  size_t Size(const std::string& server_name) const;

  static PathSets& Process();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = MakeImpl();
  static std::shared_ptr<Impl> MakeImpl();
};

// Starts the spider over the established connection in the background on its executor. It owns
// `conn` until its requests end. `local_addr` names the connection in the diagnostics of "show".
void StartSpider(stream::StreamPtr conn, std::shared_ptr<const Config> config, std::string server_name,
                 std::string local_addr);

}  // namespace kh::reality
