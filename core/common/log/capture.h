// A log handler for tests: installs itself for its lifetime and keeps the text of every message.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/log/log.h"

namespace kh::log {

class CapturedLog {
 public:
  CapturedLog() : handler_(std::make_shared<Sink>()) { RegisterHandler(handler_); }
  ~CapturedLog() { UnregisterHandler(handler_.get()); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(handler_->mu);
    return handler_->lines;
  }
  // Whether some message's text contains `part`.
  bool Contains(std::string_view part) const {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink : Handler {
    void Handle(std::unique_ptr<Message> msg) override {
      std::lock_guard lock(mu);
      lines.push_back(msg->String());
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> handler_;
};

}  // namespace kh::log
