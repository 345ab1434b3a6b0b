/*
 * Drives one import from input to outcome: the setters and the file picker fill in the fields,
 * startImport() enters the fetching state and calls the provider, and finish() records success or
 * failure for both methods. A file import finishes within the call, while a URL import reports
 * through a callback. Success also starts the timer that asks for the sheet to be closed.
 */
#include "client/viewmodels/import_sheet.h"

#include <QFile>
#include <QFileInfo>

#include "client/providers/subscription_provider.h"
#include "client/viewmodels/server_list_models.h"

namespace kh::client {

namespace {

// A subscription file is a list of servers; anything much larger is not one.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

}  // namespace

SubscriptionImportSheet::SubscriptionImportSheet(SubscriptionProvider& provider,
                                                 std::chrono::milliseconds closeDelay,
                                                 QObject* parent)
    : QObject(parent), provider_(&provider) {
  close_timer_.setSingleShot(true);
  close_timer_.setInterval(closeDelay);
  connect(&close_timer_, &QTimer::timeout, this, &SubscriptionImportSheet::closeRequested);
}

QString SubscriptionImportSheet::method() const {
  return method_ == Method::url ? QStringLiteral("url") : QStringLiteral("file");
}

// Anything other than "file" selects the URL method.
void SubscriptionImportSheet::setMethod(const QString& method) {
  const Method next = method == QLatin1String("file") ? Method::file : Method::url;
  if (next == method_) return;
  method_ = next;
  emit changed();
}

QString SubscriptionImportSheet::state() const {
  switch (state_) {
    case State::idle: return QStringLiteral("idle");
    case State::fetching: return QStringLiteral("fetching");
    case State::success: return QStringLiteral("success");
    case State::error: return QStringLiteral("error");
  }
  return {};
}

void SubscriptionImportSheet::setUrlText(const QString& text) {
  if (text == url_text_) return;
  url_text_ = text;
  emit changed();
}

void SubscriptionImportSheet::setDisplayName(const QString& text) {
  if (text == display_name_) return;
  display_name_ = text;
  emit changed();
}

void SubscriptionImportSheet::setAutoUpdate(bool on) {
  if (on == auto_update_) return;
  auto_update_ = on;
  emit changed();
}

// The stored text shows only in the error state, so a new attempt hides it at once.
QString SubscriptionImportSheet::errorText() const {
  if (state_ != State::error) return {};
  return error_ && !error_->isEmpty() ? *error_ : QStringLiteral("Import failed");
}

// A running import blocks a second one. For files it is enough that one was picked, even an empty
// one, whereas a URL must hold more than white space.
bool SubscriptionImportSheet::canImport() const {
  if (state_ == State::fetching) return false;
  return method_ == Method::url ? !url_text_.trimmed().isEmpty() : file_content_.has_value();
}

void SubscriptionImportSheet::paste(const QString& clipboardText) {
  if (clipboardText.isEmpty()) return;
  setUrlText(clipboardText);
}

bool SubscriptionImportSheet::pickFile(const QString& localPath) {
  QFile file(localPath);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // Reading one byte past the limit reveals an oversized file without loading all of it: 16777216
  // bytes pass, 16777217 are refused. A refusal leaves the earlier pick in place.
  const QByteArray bytes = file.read(kMaxFileBytes + 1);
  if (bytes.size() > kMaxFileBytes) return false;
  setPickedFile(QFileInfo(localPath).fileName(), bytes);
  return true;
}

void SubscriptionImportSheet::setPickedFile(const QString& name, const QByteArray& bytes) {
  file_name_ = name;
  // Invalid sequences become U+FFFD, so a stray byte never loses the rest of the file.
  file_content_ = QString::fromUtf8(bytes);
  emit changed();
}

void SubscriptionImportSheet::startImport() {
  if (!provider_ || !canImport()) return;
  // Set before the provider is called, so the outcome written by finish() is never overwritten by
  // "fetching".
  state_ = State::fetching;
  error_.reset();
  emit changed();
  const QString name = display_name_.trimmed();
  if (method_ == Method::file) {
    // canImport() has made sure the content is present. The auto-update choice plays no part for a
    // file.
    const Result<int> result = provider_->importFromFile(*file_content_, name);
    finish(result.ok(), result.ok() ? *result : 0, result.errorMessage());
    return;
  }
  // The sheet may be destroyed while the request runs; the guarded pointer is then null and the
  // result is dropped.
  provider_->importFromUrl(url_text_.trimmed(), name, auto_update_,
                           [self = QPointer(this)](Result<int> result) {
                             if (!self) return;
                             self->finish(result.ok(), result.ok() ? *result : 0,
                                          result.errorMessage());
                           });
}

// A failure leaves the sheet open with the input untouched for another try, and the count keeps
// its previous value.
void SubscriptionImportSheet::finish(bool ok, int count, const QString& error) {
  if (ok) {
    state_ = State::success;
    imported_count_ = count;
    close_timer_.start();
  } else {
    state_ = State::error;
    error_ = failureText(error);
  }
  emit changed();
}

}  // namespace kh::client
