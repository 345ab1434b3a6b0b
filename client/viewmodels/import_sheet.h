// The import sheet's state: the method (URL or file), what the user typed or picked, the state
// of the import and its outcome. The file picker and the clipboard live in QML; they hand their
// results to pickedFile() and paste(). After a successful import the sheet asks to be closed
// once `closeDelay` has passed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace kh::client {

class SubscriptionProvider;

class SubscriptionImportSheet : public QObject {
  Q_OBJECT
  // "url" or "file".
  Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY changed)
  // "idle", "fetching", "success" or "error".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString urlText READ urlText WRITE setUrlText NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY changed)
  Q_PROPERTY(bool autoUpdate READ autoUpdate WRITE setAutoUpdate NOTIFY changed)
  Q_PROPERTY(QString pickedFileName READ pickedFileName NOTIFY changed)
  Q_PROPERTY(bool hasFile READ hasFile NOTIFY changed)
  Q_PROPERTY(int importedCount READ importedCount NOTIFY changed)
  // The failure's text; "Import failed" when it has none.
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool canImport READ canImport NOTIFY changed)

 public:
  enum class Method { url, file };
  enum class State { idle, fetching, success, error };

  explicit SubscriptionImportSheet(SubscriptionProvider& provider,
                                   std::chrono::milliseconds closeDelay = std::chrono::milliseconds(700),
                                   QObject* parent = nullptr);

  QString method() const;
  void setMethod(const QString& method);
  QString state() const;
  QString urlText() const { return url_text_; }
  void setUrlText(const QString& text);
  QString displayName() const { return display_name_; }
  void setDisplayName(const QString& text);
  bool autoUpdate() const { return auto_update_; }
  void setAutoUpdate(bool on);
  QString pickedFileName() const { return file_name_.value_or(QString()); }
  bool hasFile() const { return file_content_.has_value(); }
  int importedCount() const { return imported_count_; }
  QString errorText() const;
  bool canImport() const;

  // Replaces the URL field's text with the clipboard's; an empty clipboard changes nothing.
  Q_INVOKABLE void paste(const QString& clipboardText);
  // The picker's file: its name and bytes, decoded as UTF-8 with invalid sequences replaced.
  // Reading fails for a missing or unreadable file, which then changes nothing.
  Q_INVOKABLE bool pickFile(const QString& localPath);
  void setPickedFile(const QString& name, const QByteArray& bytes);
  Q_INVOKABLE void startImport();

 signals:
  void changed();
  // Asked once per successful import, after the delay; the sheet closes if still open.
  void closeRequested();

 private:
  void finish(bool ok, int count, const QString& error);

  QPointer<SubscriptionProvider> provider_;
  QTimer close_timer_;
  Method method_ = Method::url;
  State state_ = State::idle;
  QString url_text_;
  QString display_name_;
  bool auto_update_ = true;
  std::optional<QString> file_name_;
  std::optional<QString> file_content_;
  int imported_count_ = 0;
  std::optional<QString> error_;
};

}  // namespace kh::client
