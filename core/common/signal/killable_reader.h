// KillableReader: a flow's view of its link's input that ends with "context canceled" once the
// flow is killed (`killed` signalled), while the inner reader keeps whatever it holds.
#pragma once

#include "core/common/buf/io.h"
#include "core/common/signal/notifier.h"

namespace kh::signal {

class KillableReader final : public buf::Reader {
 public:
  // Both must outlive the reader.
  KillableReader(buf::Reader& inner, Notifier& killed) : inner_(inner), killed_(killed) {}
  Task<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  buf::Reader& inner_;
  Notifier& killed_;
};

}  // namespace kh::signal
