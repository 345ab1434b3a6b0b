// PreferenceStore: the per-user key-value store that holds all of the client's state. Values
// are JSON values of four kinds: text, integer, boolean and list of texts. Each owner rewrites
// its whole value after every change; the last write wins.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace kh::client {

// The outcome of a write: success, or the reason it did not reach its storage.
class StoreResult {
 public:
  StoreResult() = default;
  static StoreResult failure(QString message) { return StoreResult(std::move(message)); }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  QString error() const { return error_.value_or(QString()); }

 private:
  explicit StoreResult(QString message) : error_(std::move(message)) {}
  std::optional<QString> error_;
};

class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;

  // The stored value, or an undefined QJsonValue when the key is absent.
  virtual QJsonValue value(const QString& key) const = 0;
  // Sets every member of `values` and removes every key of `removals`, as one write. After a
  // failed write the values still read back as written for the rest of the run; the next
  // successful write stores them.
  virtual StoreResult write(const QJsonObject& values, const QStringList& removals = {}) = 0;

  bool contains(const QString& key) const { return !value(key).isUndefined(); }

  // Typed reads: absent when the key is absent or holds a value of another kind.
  std::optional<QString> getString(const QString& key) const;
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;

  StoreResult setString(const QString& key, const QString& value);
  StoreResult setBool(const QString& key, bool value);
  StoreResult setInt(const QString& key, qint64 value);
  StoreResult setStringList(const QString& key, const QStringList& value);
  StoreResult remove(const QString& key);
};

// The store for tests: values in memory; writes can be made to fail.
class InMemoryPreferenceStore : public PreferenceStore {
 public:
  InMemoryPreferenceStore() = default;
  explicit InMemoryPreferenceStore(QJsonObject values) : values_(std::move(values)) {}

  QJsonValue value(const QString& key) const override { return values_.value(key); }
  StoreResult write(const QJsonObject& values, const QStringList& removals = {}) override;

  // Everything stored, as one object.
  const QJsonObject& values() const { return values_; }
  // How many writes were asked for, successful or not.
  int writeCount() const { return write_count_; }
  // When set, every write fails with this message (the values still change in memory).
  void setWriteFailure(std::optional<QString> message) { failure_ = std::move(message); }

 private:
  QJsonObject values_;
  int write_count_ = 0;
  std::optional<QString> failure_;
};

}  // namespace kh::client
