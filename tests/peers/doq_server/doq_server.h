// A small DNS over QUIC server (RFC 9250) for tests: a QUIC listener with ALPN "doq" that reads one
// length-framed query per stream and answers through a function given by the test.
//
// Use it from its executor only (Start, Stop and the accessors), e.g. through asio::post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/result.h"
#include "core/common/task/task.h"

namespace kh::peers {

struct DoqServerOptions {
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM private key
  uint16_t port = 0;      // on 127.0.0.1; 0: any free port
  // The answer to a query message; an empty answer resets the stream instead, and no answer at
  // all leaves the stream open without ever answering.
  std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)> answer;
  // Whether the answer is sent behind its 2-byte length (the protocol); false sends the bytes as
  // given, so that a test (or a fuzz target) controls the framing the client reads.
  bool frame_answers = true;
};

class DoqServer {
 public:
  static Result<std::shared_ptr<DoqServer>> Start(Executor ex, DoqServerOptions options);
  ~DoqServer();
  uint16_t port() const;
  // Closes every connection (CONNECTION_CLOSE) and the socket.
  void Stop();
  // The message IDs of the queries received, in order, and the connections accepted.
  std::vector<uint16_t> query_ids() const;
  size_t connections() const;

  struct State;  // shared with the server's tasks

 private:
  explicit DoqServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kh::peers
