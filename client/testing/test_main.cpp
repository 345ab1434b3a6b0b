// Runs every Qt Test class registered in this program; the exit status counts the failed
// test functions of all of them, as QTest::qExec does for one class.
#include <QCoreApplication>
#include <QTest>

#include "client/testing/test_registry.h"

namespace kh::client::testing {

std::vector<TestFactory>& registeredTests() {
  static std::vector<TestFactory> tests;
  return tests;
}

}  // namespace kh::client::testing

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int failed = 0;
  for (const auto& factory : kh::client::testing::registeredTests()) {
    std::unique_ptr<QObject> test = factory();
    failed += QTest::qExec(test.get(), argc, argv);
  }
  return failed;
}
