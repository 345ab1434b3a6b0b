/*
 * Keeps a flow's values in a linked list of immutable nodes and its cancellation in a shared state
 * guarded by a mutex. Adding a value puts a node in front of the parent's list, so both share the
 * tail. WithCancel enters a child state in its parent's callback map, so a cancel travels down by
 * the same path as OnCancel callbacks. The two states hold only weak pointers to each other.
 */
#include "core/common/session/context.h"

#include <map>
#include <mutex>

namespace kh {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key;
  std::shared_ptr<void> value;
};

struct Context::CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  bool done = false;
  Error err;
  // Ids start at 1 because 0 stands for no registration, both in Add's result and in Impl.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Registration::Impl> parent_reg;  // unregisters from the parent when destroyed
  ~CancelState();

  uint64_t Add(std::function<void()> fn, bool& ran_now) {
    std::unique_lock lk(mu);
    if (done) {
      // Unlock first: fn may call back into this state, for example Done, and would deadlock on
      // the mutex.
      lk.unlock();
      ran_now = true;
      fn();
      return 0;
    }
    ran_now = false;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu);
    callbacks.erase(id);
  }

  // The first call wins; later ones leave err as it was. Callbacks are swapped out under the lock
  // but run after it, in registration order, since they may lock this mutex again through Remove.
  void Cancel(Error e) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<CancelState> state;
  uint64_t id = 0;
  void Release() {
    if (auto s = state.lock(); s && id) s->Remove(id);
    id = 0;
  }
};

// Defined here because Impl is incomplete inside CancelState. Releasing stops a long-lived parent
// from gathering callbacks of dead children.
Context::CancelState::~CancelState() {
  if (parent_reg) parent_reg->Release();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (impl_) impl_->Release();
  impl_.reset();
}

Context::Context() = default;

Context Context::WithValue(const void* key, std::shared_ptr<void> value) const {
  Context c = *this;
  c.node_ = std::make_shared<const Node>(Node{node_, key, std::move(value)});
  return c;
}

std::shared_ptr<void> Context::Lookup(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value;
  return nullptr;
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    std::weak_ptr<CancelState> weak = state;
    bool ran = false;
    uint64_t id = cancel_->Add(
        [weak, parent = std::weak_ptr<CancelState>(cancel_)] {
          auto s = weak.lock();
          auto p = parent.lock();
          if (s) s->Cancel(p ? p->err : ErrCanceled());
        },
        ran);
    if (!ran) {
      auto reg = std::make_shared<Registration::Impl>();
      reg->state = cancel_;
      reg->id = id;
      state->parent_reg = reg;
    } else {
      // The parent was cancelled before Add, so there is nothing to unregister and the child
      // starts out cancelled.
      state->done = true;
      state->err = cancel_->err;
    }
  }
  c.cancel_ = state;
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
  return {std::move(c), std::move(cancel)};
}

Context Context::WithoutCancel() const {
  Context c = *this;
  c.cancel_.reset();
  return c;
}

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard lk(cancel_->mu);
  return cancel_->done;
}

Error Context::Err() const {
  if (!cancel_) return {};
  std::lock_guard lk(cancel_->mu);
  return cancel_->err;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  // Without a cancel state fn is dropped and never runs.
  if (!cancel_) return r;
  bool ran = false;
  uint64_t id = cancel_->Add(std::move(fn), ran);
  if (ran) return r;
  r.impl_ = std::make_shared<Registration::Impl>();
  r.impl_->state = cancel_;
  r.impl_->id = id;
  return r;
}


}  // namespace kh
