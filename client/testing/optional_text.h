// Test tables write an absent text as a null QString; optionalOf() turns such a cell into the
// optional that the functions under test return, so a row compares in one QCOMPARE.
#pragma once

#include <QString>
#include <QTest>

#include <optional>

namespace kh::client::testing {

inline std::optional<QString> optionalOf(const QString& cell) {
  if (cell.isNull()) return std::nullopt;
  return cell;
}

}  // namespace kh::client::testing

// Failure messages print the text, or "(absent)".
namespace QTest {
template <>
inline char* toString(const std::optional<QString>& value) {
  return value ? QTest::toString(*value) : qstrdup("(absent)");
}
}  // namespace QTest
