// Context: the per-flow context value. It carries cancellation and typed values (the session
// records), and is passed by value (one shared pointer) down every call of a flow.
//
// A context is immutable: With() gives a child that sees the parent's values plus the new one.
// WithCancel() gives a child that is cancelled when its cancel function runs or its parent is
// cancelled. Cancellation runs the callbacks registered with OnCancel exactly once; that is how a
// flow's coroutines, sockets and pipes learn of it (see CancelSlot for Asio coroutines).
#pragma once

#include <functional>
#include <memory>

#include "core/common/errors/errors.h"

namespace kh {

class Context {
 public:
  class Registration;
  using CancelFunc = std::function<void()>;

  Context();  // the background context: no values, never cancelled

  // A child carrying `value` under its type T (one value per type; the nearest wins).
  template <typename T>
  Context With(std::shared_ptr<T> value) const {
    return WithValue(&TypeKey<T>::key, std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(Lookup(&TypeKey<T>::key));
  }

  // A child cancelled by the returned function (idempotent) or with its parent.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child with the parent's values but none of its cancellation.
  Context WithoutCancel() const;

  bool Done() const;
  // errc::canceled once cancelled, empty before.
  Error Err() const;
  // Runs `fn` once when this context is cancelled (at once if it already is). Destroying the
  // registration unregisters it. Callbacks run on the cancelling thread and must not block.
  Registration OnCancel(std::function<void()> fn) const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Release();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };

  struct Node;
  struct CancelState;

 private:
  template <typename T>
  struct TypeKey {
    static constexpr char key = 0;
  };
  Context WithValue(const void* key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> Lookup(const void* key) const;

  std::shared_ptr<const Node> node_;
  std::shared_ptr<CancelState> cancel_;
};

}  // namespace kh
