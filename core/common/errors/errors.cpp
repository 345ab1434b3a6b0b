/*
 * Implements an error value that is either empty, meaning success, or a shared pointer to an
 * immutable node with text, a code, a severity and an inner error. Nodes form a chain through the
 * inner error, and a combined error also branches into a list. Changing an error copies its node
 * and leaves other holders untouched. Queries walk the chain, some of them the branches too, and
 * conversion functions map system and Asio codes onto the shared well-known errors.
 */
#include "core/common/errors/errors.h"

#include <boost/asio/error.hpp>

namespace kh {

namespace {

class CoreCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "keelhaven"; }
  std::string message(int c) const override {
    // No default case, so a compiler can warn when a new errc value lacks a text; values outside
    // the enum fall through to the last return.
    switch (static_cast<errc>(c)) {
      case errc::ok: return "success";
      case errc::eof: return "EOF";
      case errc::closed_pipe: return "io: read/write on closed pipe";
      case errc::io_timeout: return "IO timeout";
      case errc::canceled: return "context canceled";
      case errc::no_clue: return "not enough information for making a decision";
      case errc::buffer_full: return "buffer is full";
      case errc::copy_read: return "read failed";
      case errc::copy_write: return "write failed";
      case errc::multi: return "multierr";
      case errc::deadline_exceeded: return "context deadline exceeded";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& core_category() {
  // Error codes compare their categories by address, so every code of this category must refer to
  // this one object.
  static const CoreCategory category;
  return category;
}

// Reached through shared_ptr<const Data>, so a node is filled before it is handed over and not
// altered afterwards. That is why copies of an Error can share it.
struct Error::Data {
  std::string caller;
  std::string message;
  std::vector<std::string> prefix;
  Error inner;
  std::error_code code;
  Severity severity = Severity::Info;
  std::vector<Error> multi;
};

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::Error: return "Error";
    case Severity::Warning: return "Warning";
    case Severity::Info: return "Info";
    case Severity::Debug: return "Debug";
    default: return "Unknown";
  }
}

Error::Error(std::error_code code) {
  // A zero code means success and gives the empty error.
  if (!code) return;
  auto d = std::make_shared<Data>();
  d->code = code;
  d->message = code.message();
  data_ = std::move(d);
}

Error Error::Make(std::string_view caller, std::string message) {
  auto d = std::make_shared<Data>();
  d->caller = std::string(caller);
  d->message = std::move(message);
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

// The new node has a code but no caller or message, so String() prints just the inner error while
// Is() matches the codes of both.
Error Error::Wrap(std::error_code code, Error inner) {
  auto d = std::make_shared<Data>();
  d->code = code;
  d->inner = std::move(inner);
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

// Replaces the inner error in a copy of this node; a previous inner error is dropped, not chained
// behind the new one. An empty error stays empty, so success cannot turn into failure here.
Error Error::Base(Error inner) const {
  if (!data_) return Error();
  auto d = std::make_shared<Data>(*data_);
  d->inner = std::move(inner);
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::WithSeverity(Severity s) const {
  if (!data_) return Error();
  auto d = std::make_shared<Data>(*data_);
  d->severity = s;
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::WithPrefix(std::string prefix) const {
  if (!data_) return Error();
  auto d = std::make_shared<Data>(*data_);
  // Appended, so String() prints prefixes in the order they were added.
  d->prefix.push_back(std::move(prefix));
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::WithCode(std::error_code code) const {
  if (!data_) return Error();
  auto d = std::make_shared<Data>(*data_);
  d->code = code;
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Severity Error::severity() const {
  if (!data_) return Severity::Unknown;
  Severity own = data_->severity;
  if (data_->inner) {
    Severity in = data_->inner.severity();
    // The smaller enum value wins at every level of the chain, so a wrapper cannot hide an inner
    // error with a lower value. Unknown comes from an empty error and is ignored. Errors in a
    // combined list are not consulted.
    if (in != Severity::Unknown && static_cast<int>(in) < static_cast<int>(own)) return in;
  }
  return own;
}

const std::string& Error::caller() const {
  // The function returns a reference, so the empty case needs a string that outlives the call.
  static const std::string kEmpty;
  return data_ ? data_->caller : kEmpty;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return data_ ? data_->message : kEmpty;
}

std::error_code Error::code() const { return data_ ? data_->code : std::error_code(); }

Error Error::Unwrap() const { return data_ ? data_->inner : Error(); }

// Follows inner errors only. A combined error without an inner one is its own cause.
Error Error::Cause() const {
  if (!data_) return Error();
  Error cur = *this;
  while (cur.data_->inner) cur = cur.data_->inner;
  return cur;
}

// Walks the chain by raw pointer, which this object keeps alive, and recurses into each combined
// list. The match is exact, on both category and value.
bool Error::Is(std::error_code code) const {
  for (const Data* d = data_.get(); d; d = d->inner.data_.get()) {
    if (d->code == code) return true;
    for (const auto& e : d->multi)
      if (e.Is(code)) return true;
  }
  return false;
}

const std::vector<Error>& Error::Errors() const {
  static const std::vector<Error> kEmpty;
  return data_ ? data_->multi : kEmpty;
}

std::string Error::String() const {
  if (!data_) return {};
  std::string out;
  for (const auto& p : data_->prefix) {
    out += '[';
    out += p;
    out += "] ";
  }
  // Decides the separator. Prefix "7", caller "a", message "failed" and inner "EOF" give "[7] a:
  // failed > EOF"; a node from Wrap has neither caller nor message, so no " > " is printed.
  bool head = !data_->caller.empty() || !data_->message.empty();
  if (!data_->caller.empty()) {
    out += data_->caller;
    out += ": ";
  }
  out += data_->message;
  if (data_->inner) {
    if (head) out += " > ";
    out += data_->inner.String();
  }
  return out;
}

Error Combine(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors)
    if (e) kept.push_back(std::move(e));
  // If no real error is left the result is success. A single one is still wrapped, so the code is
  // multi in either case.
  if (kept.empty()) return Error();
  // The separator follows each entry, the last included: "multierr: A | B | ". The text must be
  // built before kept is moved into the node.
  std::string text = "multierr: ";
  for (const auto& e : kept) {
    text += e.String();
    text += " | ";
  }
  auto d = std::make_shared<Error::Data>();
  d->message = std::move(text);
  d->code = make_error_code(errc::multi);
  d->multi = std::move(kept);
  return Error(std::shared_ptr<const Error::Data>(std::move(d)));
}

Error ErrEOF() {
  // Built once, on first use; the returned copies share its node.
  static const Error e(errc::eof);
  return e;
}
Error ErrClosedPipe() {
  static const Error e(errc::closed_pipe);
  return e;
}
Error ErrIOTimeout() {
  static const Error e(errc::io_timeout);
  return e;
}
Error ErrCanceled() {
  static const Error e(errc::canceled);
  return e;
}
Error ErrNoClue() {
  static const Error e(errc::no_clue);
  return e;
}

Error FromSystem(std::error_code ec) {
  if (!ec) return Error();
  // Comparing with std::errc goes through error conditions, so codes of other categories that map
  // to the same condition match too. The result carries this project's code in place of the
  // original one.
  if (ec == std::errc::operation_canceled) return ErrCanceled();
  if (ec == std::errc::timed_out) return ErrIOTimeout();
  return Error(ec);
}

std::error_code ReachabilityCode(const Error& e) {
  // A stack of errors still to visit, used instead of recursion. The inner error is pushed last
  // and so visited first; combined errors follow, from the last to the first.
  std::vector<Error> pending{e};
  while (!pending.empty()) {
    Error x = std::move(pending.back());
    pending.pop_back();
    if (!x) continue;
    std::error_code c = x.code();
    if (c && (c == std::errc::connection_refused || c == std::errc::network_unreachable ||
              c == std::errc::host_unreachable))
      return c;
    for (const auto& m : x.Errors()) pending.push_back(m);
    pending.push_back(x.Unwrap());
  }
  return {};
}

Error KeepReachability(Error e, const Error& cause) {
  std::error_code c = ReachabilityCode(cause);
  // Wrap adds a code but no text, so the message the user sees is unchanged while the network
  // reason can still be found.
  return c ? Error::Wrap(c, std::move(e)) : e;
}

Error FromSystem(const boost::system::error_code& ec) {
  if (!ec) return Error();
  namespace ae = boost::asio::error;
  // End of file is Asio's own code rather than a system error, so it is tested here before the
  // conversion.
  if (ec == ae::eof) return ErrEOF();
  if (ec == ae::operation_aborted) return ErrCanceled();
  // The cast selects the std::error_code overload; without it this function would call itself
  // forever.
  return FromSystem(static_cast<std::error_code>(ec));
}

bool IsNormalEnd(const Error& e) {
  if (!e) return true;
  // The innermost error decides, not the wrappers: a timeout wrapped in a node with the eof code
  // is not a normal end.
  Error cause = e.Cause();
  return cause.Is(errc::eof) || cause.Is(errc::closed_pipe) || cause.Is(errc::canceled);
}

std::string DeprecatedWarningText(std::string_view feature, std::string_view migrate_to) {
  if (migrate_to.empty())
    return fmt::format(
        "This feature {} is deprecated and will be removed soon. Please update your config(s) "
        "according to release note and documentation before removal.",
        feature);
  return fmt::format(
      "This feature {} is deprecated, will be removed soon and being migrated to {}. Please update "
      "your config(s) according to release note and documentation before removal.",
      feature, migrate_to);
}

Error RemovedError(std::string_view caller, std::string_view feature, std::string_view migrate_to) {
  // An empty migrate_to means there is no successor to name, as in DeprecatedWarningText.
  if (migrate_to.empty())
    return Error::New(caller, "The feature ", feature,
                      " has been removed. Please update your config(s) according to release note "
                      "and documentation.")
        .AtError();
  return Error::New(caller, "The feature ", feature, " has been removed and migrated to ",
                    migrate_to,
                    ". Please update your config(s) according to release note and documentation.")
      .AtError();
}

}  // namespace kh
