// JsonFilePreferenceStore: the preference store as one JSON object in one file,
// $XDG_CONFIG_HOME/keelhaven/preferences.json. The file holds subscription URLs with their
// access tokens and server credentials, so the directory is 0700 and the file 0600, also when
// an earlier run or the user left them wider. Every write replaces the file atomically (a new
// file beside it, flushed, then renamed over it), so a crash leaves the old or the new state,
// never half of one.
#pragma once

#include <QJsonObject>
#include <QString>

#include "client/models/preference_store.h"

namespace kh::client {

class JsonFilePreferenceStore : public PreferenceStore {
 public:
  static constexpr const char* kFileName = "preferences.json";
  // Where an unreadable file is moved, so that the next write does not destroy it.
  static constexpr const char* kUnreadableFileName = "preferences.json.unreadable";

  // Reads `directory`/preferences.json when it exists. A file that cannot be read or is not a
  // JSON object starts an empty store (loadError() says why).
  explicit JsonFilePreferenceStore(QString directory);

  // $XDG_CONFIG_HOME/keelhaven when XDG_CONFIG_HOME is an absolute path, else
  // $HOME/.config/keelhaven.
  static QString defaultDirectory();

  QJsonValue value(const QString& key) const override { return values_.value(key); }
  StoreResult write(const QJsonObject& values, const QStringList& removals = {}) override;

  QString filePath() const;
  // Empty when the file was read or did not exist.
  const QString& loadError() const { return load_error_; }

 private:
  void load();
  StoreResult save() const;

  QString directory_;
  QJsonObject values_;
  QString load_error_;
};

}  // namespace kh::client
