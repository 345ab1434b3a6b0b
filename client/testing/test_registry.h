// Registration of Qt Test classes, so that one test program per client directory runs all the
// classes of that directory. A test source ends with KH_CLIENT_TEST(ClassName) after the class.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace kh::client::testing {

using TestFactory = std::function<std::unique_ptr<QObject>()>;

// The classes registered in this program, in registration order.
std::vector<TestFactory>& registeredTests();

struct TestRegistration {
  explicit TestRegistration(TestFactory factory) {
    registeredTests().push_back(std::move(factory));
  }
};

}  // namespace kh::client::testing

#define KH_CLIENT_TEST(Class)                                                 \
  static const ::kh::client::testing::TestRegistration kh_register_##Class{  \
      [] { return std::unique_ptr<QObject>(new Class); }}
