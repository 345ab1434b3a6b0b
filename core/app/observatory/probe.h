// One HTTP probe through one outbound handler: the request is dialled through the dispatcher with
// the outbound forced (no routing rule applies, the target name is not resolved locally), over
// TLS for an https URL, dressed with a browser's navigation headers. Redirects are not followed:
// the first response counts, whatever its status.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "core/common/errors/result.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"
#include "core/core/features/routing.h"

namespace kh::app::observatory {

struct ProbeRequest {
  std::string url;
  std::string method = "GET";
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // Whether the time runs until the whole body has arrived (else until the response headers).
  bool read_body = false;
};

struct ProbeResult {
  std::chrono::nanoseconds elapsed{0};
  int status = 0;
};

// A failed probe: why the request failed, and what the outbound reported about its connection
// (empty when it reported nothing).
struct ProbeFailure {
  Error error;
  std::string outbound_report;
};

// Probes `request` through the outbound `tag` of `dispatcher`'s core; with a null dispatcher,
// directly from this host (not through any outbound). Ends within `request.timeout`. Runs on the
// calling coroutine's executor, which must be a strand (or single-threaded).
Task<std::variant<ProbeResult, ProbeFailure>> ProbeThrough(Context core_ctx, core::routing::Dispatcher* dispatcher,
                                                           std::string tag, ProbeRequest request);

}  // namespace kh::app::observatory
