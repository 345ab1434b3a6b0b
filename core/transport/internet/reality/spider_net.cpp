// The network part of the spider: HTTP/2 requests over the unverified connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "core/common/strings.h"
#include "core/transport/internet/browser/browser.h"
#include "core/transport/internet/http2/client.h"
#include "core/transport/internet/reality/spider.h"

namespace kh::reality {

namespace {

// A site that accepts a request and never answers must not hold the connection forever.
constexpr std::chrono::seconds kRequestTimeout{15};

// State shared by the first request and all crawlers, held through shared_ptr. Fetch and Crawl are
// member coroutines, so whoever starts them must keep the Spider alive until they finish.
struct Spider {
  std::shared_ptr<http2::Connection> conn;
  std::shared_ptr<const Config> config;
  std::string server_name;
  std::string local_addr;

  ~Spider() {
    // Runs when the last coroutine lets go of the spider, which is how the connection gets closed
    // after normal completion. It is null if the spider dies before StartSpider has set it.
    if (conn) conn->Close();
  }

  void Show(std::string_view item) const {
    if (!config->Show) return;
    std::string line = fmt::format("REALITY localAddr: {}\t{}\n", local_addr, item);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::string Url(const std::string& path) const { return "https://" + server_name + path; }

  // One GET of `path` dressed as a page navigation; adds the page's links to the path set.
  // Gives the URL fetched (the next Referer).
  Task<Result<std::string>> Fetch(const std::string& path, const std::string& referer, bool first) {
    utils::Headers h;
    utils::TryDefaultHeadersWith(h, "nav");
    if (!referer.empty()) h.Set("Referer", referer);
    // The cookie is a run of zeros whose length is drawn anew for each request. A range of 100 and
    // 200 gives 100 to 199 zeros. The clamp matters because a negative draw cast to size_t would
    // ask for an enormous string.
    h.Set("Cookie", "padding=" + std::string(static_cast<size_t>(std::max<int64_t>(
                                                     0, RandBetween(config->SpiderY[0], config->SpiderY[1]))),
                                                 '0'));
    http2::Request req;
    req.authority = server_name;
    req.path = path;
    // HTTP/2 requires field names in lower case.
    for (const auto& [name, value] : h.Fields()) req.headers.emplace_back(AsciiLower(name), value);
    if (first) Show("req.UserAgent(): " + h.Get("User-Agent").value_or(""));
    Show("req.Referer(): " + referer);
    // The watchdog closes the connection when the response takes too long; the request then
    // fails and the spider ends.
    auto watchdog = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                kRequestTimeout);
    // The guard captures the timer and the connection by shared_ptr, not the Spider, so it can
    // outlive this call without delaying the spider's destructor.
    auto guard = [watchdog, c = conn]() -> Task<void> {
      auto [ec] = co_await watchdog->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!ec) c->Close();
    };
    boost::asio::co_spawn(watchdog->get_executor(), guard, boost::asio::detached);
    auto resp = co_await conn->RoundTrip(std::move(req));
    // Cancelling makes the wait end with an error code, so the guard leaves the connection alone.
    // This comes before the result check and must not be skipped: a timer left running would close
    // the connection under the other crawlers.
    watchdog->cancel();
    if (!resp) co_return resp.error();
    std::string_view body(reinterpret_cast<const char*>(resp->body.data()), resp->body.size());
    PathSets::Process().Add(server_name, ExtractHrefs(body));
    Show(fmt::format("len(body): {}", body.size()));
    Show(fmt::format("len(paths): {}", PathSets::Process().Size(server_name)));
    co_return Url(path);
  }

  // One crawler: a random number of fetches, each naming the previous URL as its Referer. A count
  // of zero or less fetches nothing, and the first failed fetch ends this crawler.
  Task<void> Crawl(std::string referer) {
    const int64_t n = RandBetween(config->SpiderY[4], config->SpiderY[5]);
    for (int64_t i = 0; i < n; ++i) {
      // Picked afresh each round, so links added meanwhile by other crawlers can come up, and a
      // path may repeat.
      auto path = PathSets::Process().Pick(server_name, config->SpiderX);
      auto url = co_await Fetch(path, referer, false);
      if (!url) co_return;
      referer = std::move(*url);
      const int64_t pause = RandBetween(config->SpiderY[6], config->SpiderY[7]);
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(std::max<int64_t>(pause, 0)));
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
};

// The first page is fetched alone so that its links are in the set before the crawlers start. If
// it fails, none are started and releasing the spider closes the connection.
Task<void> RunSpider(std::shared_ptr<Spider> s) {
  auto first_path = PathSets::Process().Pick(s->server_name, s->config->SpiderX);
  auto first = co_await s->Fetch(first_path, "", true);
  if (first) {
    const int64_t crawlers = RandBetween(s->config->SpiderY[2], s->config->SpiderY[3]);
    auto ex = co_await boost::asio::this_coro::executor;
    // Crawlers share the connection; each holds the spider until its requests end.
    for (int64_t i = 0; i < crawlers; ++i) {
      // co_spawn gets the lambda itself, not the task it returns, so the captured spider and
      // referer live as long as the coroutine.
      auto crawl = [s, referer = s->Url(first_path)]() -> Task<void> { co_await s->Crawl(referer); };
      boost::asio::co_spawn(ex, crawl, boost::asio::detached);
    }
  }
}

}  // namespace

void StartSpider(stream::StreamPtr conn, std::shared_ptr<const Config> config, std::string server_name,
                 std::string local_addr) {
  // Taken before conn is moved into the HTTP/2 connection below.
  auto ex = conn->get_executor();
  auto s = std::make_shared<Spider>();
  // Show reads config and local_addr, so both must be set before the first call to it.
  s->config = std::move(config);
  s->server_name = std::move(server_name);
  s->local_addr = std::move(local_addr);
  s->Show("DialTLSContext");
  s->conn = http2::NewConnection(std::move(conn));
  boost::asio::co_spawn(ex, RunSpider(std::move(s)), boost::asio::detached);
}

}  // namespace kh::reality
