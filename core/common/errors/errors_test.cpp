/*
 * Pins the exact texts and identity rules of the core's errors, then the value-or-error behaviour
 * of Result. The cases build small chains with Base, the sentinels and Combine and check them
 * through String, Is, severity and IsNormalEnd, so that a changed separator or a lost code shows
 * up here. The cases share no state.
 */
#include "core/common/errors/errors.h"

#include <gtest/gtest.h>

#include "core/common/errors/result.h"

namespace kh {
namespace {

TEST(Error, TextJoinsCallerMessageAndInner) {
  // Parts are joined with nothing between them, so the spaces must be in the literals. The 7 below
  // is not text and goes through fmt.
  Error inner = Error::New("transport/internet", "dial ", "tcp:1.2.3.4:443", " failed");
  Error outer = Error::New("app/dispatcher", "failed to process outbound ", 7).Base(inner);
  EXPECT_EQ(outer.String(),
            "app/dispatcher: failed to process outbound 7 > transport/internet: dial tcp:1.2.3.4:443 failed");
  EXPECT_EQ(outer.WithPrefix("123").String().rfind("[123] app/dispatcher: ", 0), 0u);
  // Equality compares the record pointers, so this demands the very record given to Base, not one
  // with the same text.
  EXPECT_EQ(outer.Cause(), inner);
  EXPECT_EQ(outer.Unwrap(), inner);
}

TEST(Error, SeverityIsTheMostSevereOfTheChain) {
  Error inner = Error::New("a", "x").AtWarning();
  // The lower number wins: Debug is 4 and the inner Warning is 2, so Warning shows through. In the
  // next check the outer Error, 1, beats that 2.
  EXPECT_EQ(Error::New("b", "y").AtDebug().Base(inner).severity(), Severity::Warning);
  EXPECT_EQ(Error::New("b", "y").AtError().Base(inner).severity(), Severity::Error);
  EXPECT_EQ(Error::New("b", "y").severity(), Severity::Info);
  EXPECT_EQ(Error().severity(), Severity::Unknown);
}

TEST(Error, SentinelsAreRecognisedThroughWrappers) {
  Error wrapped = Error::New("proxy/freedom", "copy").Base(ErrEOF());
  EXPECT_TRUE(wrapped.Is(errc::eof));
  EXPECT_FALSE(wrapped.Is(errc::closed_pipe));
  EXPECT_TRUE(IsNormalEnd(wrapped));
  EXPECT_TRUE(IsNormalEnd(ErrCanceled()));
  EXPECT_FALSE(IsNormalEnd(ErrIOTimeout()));
  EXPECT_EQ(ErrNoClue().String(), "not enough information for making a decision");
  EXPECT_EQ(ErrClosedPipe().String(), "io: read/write on closed pipe");
}

TEST(Error, FromSystemMapsAsioConditions) {
  EXPECT_TRUE(FromSystem(boost::system::error_code(boost::asio::error::eof)).Is(errc::eof));
  EXPECT_TRUE(FromSystem(boost::system::error_code(boost::asio::error::operation_aborted)).Is(errc::canceled));
  // A code without a core counterpart keeps its identity, so callers can still test for the
  // system's own condition.
  EXPECT_TRUE(FromSystem(std::make_error_code(std::errc::connection_refused))
                  .Is(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(FromSystem(std::error_code()));
}

TEST(Error, CombineDropsEmptyErrors) {
  EXPECT_FALSE(Combine({Error(), Error()}));
  Error a = Error::New("x", "a"), b = Error::New("y", "b");
  Error c = Combine({a, Error(), b});
  // The separator follows the last error too, hence the trailing bar.
  EXPECT_EQ(c.String(), "multierr: x: a | y: b | ");
  ASSERT_EQ(c.Errors().size(), 2u);
  // Is also looks into the collected errors, not just along the inner chain.
  EXPECT_TRUE(Combine({ErrEOF()}).Is(errc::eof));
}

TEST(Error, RetirementTexts) {
  EXPECT_EQ(DeprecatedWarningText("A", "B"),
            "This feature A is deprecated, will be removed soon and being migrated to B. Please "
            "update your config(s) according to release note and documentation before removal.");
  EXPECT_EQ(RemovedError("infra/conf", "A").String(),
            "infra/conf: The feature A has been removed. Please update your config(s) according to "
            "release note and documentation.");
}

TEST(Result, CarriesValueOrError) {
  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> e = ErrEOF();
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(errc::eof));
  EXPECT_EQ(e.value_or(3), 3);
  Result<void> v;
  EXPECT_TRUE(v.ok());
  // The lambda spells out its return type because KH_TRY returns an Error while the normal path
  // returns an empty Result.
  auto f = []() -> Result<void> { KH_TRY(Result<int>(ErrIOTimeout())); return {}; };
  EXPECT_TRUE(f().error().Is(errc::io_timeout));
}

}  // namespace
}  // namespace kh
