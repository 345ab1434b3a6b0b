// Built without the HTTP/2 client: an unverified connection is closed instead of browsed.
#include "core/transport/internet/reality/spider.h"

namespace kh::reality {

void StartSpider(stream::StreamPtr conn, std::shared_ptr<const Config>, std::string, std::string) { conn->close(); }

}  // namespace kh::reality
