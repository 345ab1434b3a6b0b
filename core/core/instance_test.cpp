/*
 * Checks how New, Start and Close treat an instance's features, and what the default features
 * answer. Most tests fill Config::App with Make settings, each carrying a function; New runs that
 * function through the creator registered in SetUpTestSuite and gets a feature back. The Recorded
 * features append to the fixture's events vector, so comparing that vector with an expected list
 * proves both which calls happened and their order. The tests at the end use the default router,
 * policy, statistics and resolver directly, without an instance.
 */
#include "core/core/instance.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <future>

#include "core/common/log/capture.h"
#include "core/common/testing/run.h"
#include "core/core/default_features.h"
#include "core/core/features/inbound.h"
#include "core/core/features/outbound.h"

namespace kh::core {
namespace {

using Events = std::vector<std::string>;

// Three separate feature types, so that lookups and requests by type can tell the test features
// apart. They leave Start and Close to the classes derived from them.
class Alpha : public Feature {
 public:
  KH_FEATURE_TYPE("test.Alpha");
};
class Beta : public Feature {
 public:
  KH_FEATURE_TYPE("test.Beta");
};
class Gamma : public Feature {
 public:
  KH_FEATURE_TYPE("test.Gamma");
};

// A feature of interface I that records its starts and closes and fails them on request.
template <typename I>
class Recorded final : public I {
 public:
  // The event list is borrowed and has to outlive the feature. A default-constructed Error stands
  // for success, so a feature made without the last two arguments starts and closes cleanly.
  Recorded(std::string name, Events* events, Error start_error = {}, Error close_error = {})
      : name_(std::move(name)), events_(events), start_error_(start_error), close_error_(close_error) {}
  // The event is written before the result is returned, so a start that fails still shows up in
  // the list.
  Result<void> Start() override {
    events_->push_back("start " + name_);
    return start_error_;
  }
  Result<void> Close() override {
    events_->push_back("close " + name_);
    return close_error_;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Events* events_;
  Error start_error_, close_error_;
};

// Settings whose creator runs the function they carry, so that each test builds its own App.
struct Make final : TypedSettings {
  KH_SETTINGS_TYPE("test.instance.Make");
  std::function<Result<ObjectPtr>(const Context&)> make;
};

// Wraps a function as a settings object that can go straight into Config::App.
TypedMessage Made(std::function<Result<ObjectPtr>(const Context&)> make) {
  auto s = std::make_shared<Make>();
  s->make = std::move(make);
  return s;
}
template <typename I>
TypedMessage Feat(std::string name, Events* events, Error start_error = {}, Error close_error = {}) {
  // Captures by value because the function runs later, inside New, when the parameters of Feat are
  // gone. Only the pointer to the event list is copied, so all features write to the same list.
  // Each run makes a new object.
  return Made([=](const Context&) -> Result<ObjectPtr> {
    return ObjectPtr(std::make_shared<Recorded<I>>(name, events, start_error, close_error));
  });
}

class InstanceTest : public ::testing::Test {
 protected:
  // The table of creators is shared by the whole process, so one registration serves every test
  // here. The result is dropped because registering the type again only returns an error and
  // leaves the first creator in place.
  static void SetUpTestSuite() {
    (void)RegisterConfig<Make>([](const Context& ctx, const Make& s) { return s.make(ctx); });
  }
  // Each test gets a new fixture and so starts with an empty list. The list also outlives the
  // servers, which are locals of the test bodies.
  Events events;
};

TEST_F(InstanceTest, TheFourDefaultsFillWhatTheConfigLeavesOut) {
  auto server = New(Config{});
  ASSERT_TRUE(server.ok()) << server.error().String();
  EXPECT_TRUE((*server)->GetFeature<dns::Client>());
  EXPECT_TRUE((*server)->GetFeature<policy::Manager>());
  EXPECT_TRUE((*server)->GetFeature<routing::Router>());
  EXPECT_TRUE((*server)->GetFeature<stats::Manager>());
  // A type that is neither configured nor a default gives a null pointer, not an error.
  EXPECT_FALSE((*server)->GetFeature<Alpha>());

  // A configured feature of a default's type keeps its place; no default is added beside it.
  class MyPolicy final : public policy::Manager {
   public:
    Result<void> Start() override { return {}; }
    Result<void> Close() override { return {}; }
    policy::Session ForLevel(uint32_t) const override { return {}; }
    policy::System ForSystem() const override { return {}; }
  };
  // The creator hands out this one object, so the pointer comparison below shows that the lookup
  // finds the configured manager and not a default one.
  auto mine = std::make_shared<MyPolicy>();
  Config c;
  c.App.push_back(Made([mine](const Context&) -> Result<ObjectPtr> { return ObjectPtr(mine); }));
  auto with_policy = New(c);
  ASSERT_TRUE(with_policy.ok());
  EXPECT_EQ((*with_policy)->GetFeature<policy::Manager>(), mine);

  // An instance made of defaults alone must also start and close without error.
  EXPECT_TRUE((*server)->Start().ok());
  EXPECT_TRUE((*server)->Close().ok());
}

TEST_F(InstanceTest, StartsAndClosesInConfigurationOrder) {
  Config c;
  c.App = {Feat<Alpha>("a", &events), Feat<Beta>("b", &events), Feat<Gamma>("c", &events)};
  auto server = New(c);
  ASSERT_TRUE(server.ok());
  {
    // The capture covers only Start, so the message must come from there. It is logged as a
    // warning although nothing is wrong.
    log::CapturedLog captured;
    ASSERT_TRUE((*server)->Start().ok());
    EXPECT_TRUE(captured.Contains("[Warning] core: Vela 26.6.27 started"));
  }
  EXPECT_TRUE((*server)->IsRunning());
  ASSERT_TRUE((*server)->Close().ok());
  EXPECT_FALSE((*server)->IsRunning());
  // Closing follows the configuration order too; it is not the reverse of starting.
  EXPECT_EQ(events, (Events{"start a", "start b", "start c", "close a", "close b", "close c"}));
}

TEST_F(InstanceTest, CloseClosesEveryFeatureAndCombinesFailures) {
  Config c;
  // The first and last features fail to close, with one that succeeds between them, so stopping
  // early or losing an error would show.
  c.App = {Feat<Alpha>("a", &events, {}, Error::New("x", "a broke")), Feat<Beta>("b", &events),
           Feat<Gamma>("c", &events, {}, Error::New("y", "c broke"))};
  auto server = New(c);
  ASSERT_TRUE(server.ok());
  // Close is called without a Start before it and still reaches every feature, which is why the
  // list below holds no starts.
  auto closed = (*server)->Close();
  ASSERT_FALSE(closed.ok());
  // Each collected error is followed by " | ", including the last, hence the separator at the end.
  // The feature b adds nothing because it closed without error.
  EXPECT_EQ(closed.error().String(), "core: failed to close all features > multierr: x: a broke | y: c broke | ");
  EXPECT_EQ(events, (Events{"close a", "close b", "close c"}));
}

TEST_F(InstanceTest, StartStopsAtTheFirstFailure) {
  Config c;
  c.App = {Feat<Alpha>("a", &events), Feat<Beta>("b", &events, Error::New("b", "no")), Feat<Gamma>("c", &events)};
  auto server = New(c);
  ASSERT_TRUE(server.ok());
  auto started = (*server)->Start();
  ASSERT_FALSE(started.ok());
  // The feature's error comes back unchanged, with no prefix from core.
  EXPECT_EQ(started.error().String(), "b: no");
  // The failing feature was called, while c, which follows it, was not.
  EXPECT_EQ(events, (Events{"start a", "start b"}));
  EXPECT_TRUE((*server)->IsRunning());  // the features started before the failure stay running
  (void)(*server)->Close();
}

TEST_F(InstanceTest, StartInstanceClosesWhatAFailedStartLeftRunning) {
  Config c;
  c.App = {Feat<Alpha>("a", &events), Feat<Beta>("b", &events, Error::New("b", "no")), Feat<Gamma>("c", &events)};
  // The loader ignores its input and returns the prepared config. Registration stores names in
  // lower case, so "insttest" finds the loader registered as "InstTest".
  ASSERT_TRUE(RegisterConfigLoader({"InstTest", {}, [c](std::string_view) -> Result<Config> { return c; }}).ok());
  auto server = StartInstance("insttest", "");
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().String(), "b: no");
  // Closing covers every feature, including b, whose start failed, and c, which was never started.
  // A feature's Close must therefore cope with a missing Start.
  EXPECT_EQ(events, (Events{"start a", "start b", "close a", "close b", "close c"}));
}

TEST_F(InstanceTest, ARequestWaitsForAFeatureAddedLater) {
  std::shared_ptr<Beta> seen_beta;
  std::shared_ptr<Gamma> seen_gamma;
  Config c;
  c.App = {
      Made([&](const Context& ctx) -> Result<ObjectPtr> {
        // The parameter types of the callback name the features it needs. Neither exists yet,
        // since this feature is created first, so the callback is held back until both Beta and
        // Gamma have been added.
        KH_TRY(RequireFeatures(ctx, [&](std::shared_ptr<Beta> b, std::shared_ptr<Gamma> g) {
          events.push_back("resolved");
          seen_beta = b;
          seen_gamma = g;
        }));
        return ObjectPtr(std::make_shared<Recorded<Alpha>>("a", &events));
      }),
      Feat<Beta>("b", &events),
      Feat<Gamma>("c", &events),
  };
  auto server = New(c);
  ASSERT_TRUE(server.ok()) << server.error().String();
  // The callback ran exactly once, after both features were there and not once for each. No
  // "start" appears, because New creates features without starting them.
  EXPECT_EQ(events, (Events{"resolved"}));
  // The callback receives the same objects that a lookup returns, not copies.
  EXPECT_EQ(seen_beta, (*server)->GetFeature<Beta>());
  EXPECT_EQ(seen_gamma, (*server)->GetFeature<Gamma>());
}

TEST_F(InstanceTest, ARequestForPresentFeaturesRunsAtOnceAndMayAddFeatures) {
  Config c;
  c.App = {
      Feat<Beta>("b", &events),
      Made([&](const Context& ctx) -> Result<ObjectPtr> {
        // Runs inside RequireFeatures; adding and looking up features from a callback is allowed.
        KH_TRY(RequireFeatures(ctx, [&, ctx](std::shared_ptr<Beta> b) -> Result<void> {
          // The cast is valid because the only Beta in this config is the Recorded one made above.
          events.push_back("with " + std::static_pointer_cast<Recorded<Beta>>(b)->name());
          // The context already leads to the instance although New has not returned yet.
          auto instance = FromContext(ctx);
          // This re-enters the instance while it is still serving the request. The new feature has
          // to be visible to the lookup that follows at once.
          KH_TRY(instance->AddFeature(std::make_shared<Recorded<Gamma>>("g", &events)));
          EXPECT_TRUE(instance->GetFeature<Gamma>());
          return {};
        }));
        return ObjectPtr(std::make_shared<Recorded<Alpha>>("a", &events));
      }),
  };
  auto server = New(c);
  ASSERT_TRUE(server.ok()) << server.error().String();
  EXPECT_EQ(events, (Events{"with b"}));
}

TEST_F(InstanceTest, UnresolvedRequiredRequestsFailNewOptionalOnesDoNot) {
  Config required;
  // Gamma is neither configured nor one of the defaults, so this request is still waiting when New
  // has added everything.
  required.App = {Made([&](const Context& ctx) -> Result<ObjectPtr> {
    KH_TRY(RequireFeatures(ctx, [&](std::shared_ptr<Gamma>) { events.push_back("never"); }));
    return ObjectPtr(std::make_shared<Recorded<Alpha>>("a", &events));
  })};
  auto failed = New(required);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().String(), "core: not all dependencies are resolved.");

  Config optional;
  // The same request made through OptionalFeatures may stay unanswered, and New succeeds.
  optional.App = {Made([&](const Context& ctx) -> Result<ObjectPtr> {
    KH_TRY(OptionalFeatures(ctx, [&](std::shared_ptr<Gamma>) { events.push_back("never"); }));
    return ObjectPtr(std::make_shared<Recorded<Alpha>>("a", &events));
  })};
  EXPECT_TRUE(New(optional).ok());
  // Neither callback ran, so a missing feature is not reported by calling back with a null
  // pointer.
  EXPECT_TRUE(events.empty());
}

TEST_F(InstanceTest, CallbacksRunRequiredFirstAndTheLastOneDecides) {
  // Both requests wait for Gamma; the required one runs first even though registered second.
  auto build = [&](Error required_error, Error optional_error) {
    // The first feature registers the optional request and the second the required one; adding
    // Gamma last satisfies both at the same moment, which makes their relative order visible.
    Config c;
    c.App = {
        Made([&, optional_error](const Context& ctx) -> Result<ObjectPtr> {
          KH_TRY(OptionalFeatures(ctx, [&, optional_error](std::shared_ptr<Gamma>) -> Error {
            events.push_back("optional");
            return optional_error;
          }));
          return ObjectPtr(std::make_shared<Recorded<Alpha>>("a", &events));
        }),
        Made([&, required_error](const Context& ctx) -> Result<ObjectPtr> {
          KH_TRY(RequireFeatures(ctx, [&, required_error](std::shared_ptr<Gamma>) -> Error {
            events.push_back("required");
            return required_error;
          }));
          return ObjectPtr(std::make_shared<Recorded<Beta>>("b", &events));
        }),
        Feat<Gamma>("g", &events),
    };
    // The callbacks run inside New, so the locals they refer to are still alive.
    return New(c);
  };
  // The required callback runs first and fails, then the optional one succeeds. The later result
  // replaces the earlier one, so New reports success.
  EXPECT_TRUE(build(Error::New("t", "required failed"), {}).ok());
  EXPECT_EQ(events, (Events{"required", "optional"}));
  // Both builds write to the same list, so it is emptied before the second.
  events.clear();
  // With the errors swapped, the failure comes from the callback that runs last and becomes the
  // result of New.
  auto failed = build({}, Error::New("t", "optional failed"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().String(), "t: optional failed");
}

TEST_F(InstanceTest, AFeatureAddedWhileRunningIsStartedButNotKept) {
  Config c;
  c.App = {Feat<Alpha>("a", &events)};
  auto server = New(c);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*server)->Start().ok());
  {
    log::CapturedLog captured;
    // On a running instance AddFeature starts the feature at once. A failed start is only logged,
    // at info level, and the call still returns success.
    EXPECT_TRUE((*server)->AddFeature(std::make_shared<Recorded<Beta>>("late", &events, Error::New("t", "late failed"))).ok());
    EXPECT_TRUE(captured.Contains("[Info] core: failed to start feature > t: late failed"));
  }
  EXPECT_FALSE((*server)->GetFeature<Beta>());
  ASSERT_TRUE((*server)->Close().ok());
  // There is no "close late": Close reaches only the features the instance keeps, so whoever adds
  // one at this stage must close it.
  EXPECT_EQ(events, (Events{"start a", "start late", "close a"}));
}

TEST_F(InstanceTest, GetFeatureGivesTheFirstOfAType) {
  auto first = std::make_shared<Recorded<Alpha>>("first", &events);
  Config c;
  // Two features of one type are accepted side by side; the lookup goes by configuration order.
  c.App = {Made([first](const Context&) -> Result<ObjectPtr> { return ObjectPtr(first); }), Feat<Alpha>("second", &events)};
  auto server = New(c);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ((*server)->GetFeature<Alpha>(), first);
}

// Settings with a type name that is never registered, so looking up a creator for them fails.
struct Nobody final : TypedSettings {
  KH_SETTINGS_TYPE("test.instance.Nobody");
};
struct Plain final : Object {};

TEST_F(InstanceTest, CreationFailuresEndNew) {
  Config unknown;
  unknown.App = {std::make_shared<Nobody>()};
  // The text comes from CreateObjectWithContext, which finds no creator under the type name of the
  // settings.
  EXPECT_EQ(New(unknown).error().String(), "core: test.instance.Nobody is not registered");

  Config failing;
  // The first entry is created without trouble; the error of the second still ends New and is
  // passed on unchanged.
  failing.App = {Feat<Alpha>("a", &events), Made([](const Context&) -> Result<ObjectPtr> { return Error::New("t", "bad settings"); })};
  EXPECT_EQ(New(failing).error().String(), "t: bad settings");

  // An object that is not a feature is dropped.
  Config plain;
  plain.App = {Made([](const Context&) -> Result<ObjectPtr> { return ObjectPtr(std::make_shared<Plain>()); })};
  EXPECT_TRUE(New(plain).ok());
}

TEST_F(InstanceTest, ContextsCarryTheInstanceAndTheConeFlag) {
  struct Extra {};
  // Sets the variable just around New, so the flag has to be read while the instance is built. The
  // variable is removed before the assertions, so a failing check cannot leave it set for the next
  // case.
  auto check_cone = [](const char* value, bool want) {
    if (value) ::setenv("vela.cone.disabled", value, 1);
    auto server = New(Config{});
    ::unsetenv("vela.cone.disabled");
    ASSERT_TRUE(server.ok());
    // The value is true while cone is enabled. Only the exact text "true" switches it off, so
    // "TRUE" and "1" leave it on.
    EXPECT_EQ((*server)->ctx().Value<Cone>()->value, want) << (value ? value : "unset");
  };
  check_cone(nullptr, true);
  check_cone("true", false);
  check_cone("TRUE", true);
  check_cone("1", true);
  ::setenv("VELA_CONE_DISABLED", "true", 1);  // the second name of the setting
  // The null value leaves the first name unset, so the result can only come from the second.
  check_cone(nullptr, false);
  ::unsetenv("VELA_CONE_DISABLED");

  auto server = New(Config{});
  ASSERT_TRUE(server.ok());
  // Adds a value of a type private to this test, to see what the detached context keeps.
  Context ctx = (*server)->ctx().With(std::make_shared<Extra>());
  EXPECT_EQ(FromContext(ctx), *server);
  Context detached = ToBackgroundDetachedContext(ctx);
  EXPECT_EQ(FromContext(detached), *server);
  // Detaching carries the instance over but drops other values such as Extra.
  EXPECT_FALSE(detached.Value<Extra>());
  // A context without an instance gives a null pointer.
  EXPECT_FALSE(FromContext(Context()));
}

TEST_F(InstanceTest, TheEventLoopRunsBetweenStartAndClose) {
  auto server = New(Config{});
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*server)->Start().ok());
  std::promise<std::thread::id> ran;
  boost::asio::post((*server)->IoContext(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  // Waits with a limit, so a loop that does not run fails the test instead of hanging it.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The handler ran on another thread, so the instance drives the loop itself and the caller of
  // Start does not have to.
  EXPECT_NE(f.get(), std::this_thread::get_id());
  ASSERT_TRUE((*server)->Close().ok());
  EXPECT_TRUE((*server)->IoContext().stopped());
}

// A feature with a task on the instance's loop that only the cancellation its Close posts to the
// loop ends, the way an inbound ends the loops it runs on a strand.
class Looping final : public Alpha {
 public:
  explicit Looping(boost::asio::io_context& io) : timer_(io) {}
  Result<void> Start() override {
    // The pending handler holds the only lasting reference to this object once Start returns. The
    // weak pointer task_ therefore expires exactly when the handler has been destroyed.
    auto task = std::make_shared<int>(0);
    task_ = task;
    // With the latest possible expiry the timer will not fire by itself, so only a cancellation
    // completes the wait.
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    timer_.async_wait([task](boost::system::error_code) {});
    return {};
  }
  Result<void> Close() override {
    // The cancellation is queued on the loop and not done here. If the instance stopped its loop
    // right after closing the features, this handler might never run and the wait would stay
    // pending.
    boost::asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
    return {};
  }
  std::weak_ptr<int> task_;

 private:
  boost::asio::steady_timer timer_;
};

TEST_F(InstanceTest, CloseLetsTheLoopFinishWhatClosingTheFeaturesStarted) {
  std::shared_ptr<Looping> looping;
  Config config;
  config.App.push_back(Made([&](const Context& ctx) -> Result<ObjectPtr> {
    // The loop is already available while New creates features, so the timer can be bound to it in
    // the constructor.
    looping = std::make_shared<Looping>(FromContext(ctx)->IoContext());
    return ObjectPtr(looping);
  }));
  auto server = New(config);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*server)->Start().ok());
  // Confirms that the wait is pending before Close; otherwise the check after it would prove
  // nothing.
  ASSERT_FALSE(looping->task_.expired());
  ASSERT_TRUE((*server)->Close().ok());
  EXPECT_TRUE(looping->task_.expired());  // the wait completed and its handler is gone
  EXPECT_TRUE((*server)->IoContext().stopped());
  // Gives up the test's own reference, so that the instance holds the last one and destroys the
  // feature together with itself.
  looping.reset();
  server->reset();  // the feature's timer goes before the loop it belongs to
}

// Handlers -----------------------------------------------------------------------------------

class TestInboundManager final : public inbound::Manager {
 public:
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  // Keeps handlers in the order of arrival, which the test compares with the order in the config.
  Result<void> AddHandler(const Context&, inbound::HandlerPtr h) override {
    handlers.push_back(std::move(h));
    return {};
  }
  Result<inbound::HandlerPtr> GetHandler(const Context&, std::string_view) override { return ErrNoClue(); }
  std::vector<inbound::HandlerPtr> ListHandlers(const Context&) override { return handlers; }
  Result<void> RemoveHandler(const Context&, std::string_view) override { return {}; }
  std::vector<inbound::HandlerPtr> handlers;
};

class TestInboundHandler final : public inbound::Handler {
 public:
  explicit TestInboundHandler(std::string tag) : tag_(std::move(tag)) {}
  Result<void> Start() override { return {}; }
  Result<void> Close() override { return {}; }
  std::string Tag() const override { return tag_; }
  TypedMessage ReceiverSettings() const override { return nullptr; }
  TypedMessage ProxySettings() const override { return nullptr; }

 private:
  std::string tag_;
};

TEST_F(InstanceTest, InboundHandlersAreCreatedAndAddedInOrder) {
  // The table of creators refuses a second registration of a type, so the static variable makes
  // this run once per process.
  static bool registered = [] {
    return RegisterConfig<InboundHandlerConfig>([](const Context& ctx, const InboundHandlerConfig& c) -> Result<ObjectPtr> {
             EXPECT_TRUE(FromContext(ctx));
             // Produces an object that is a feature but not an inbound handler. It has no event
             // list, which is fine only as long as nothing starts or closes it.
             if (c.Tag == "wrong") return ObjectPtr(std::make_shared<Recorded<Alpha>>("x", nullptr));
             return ObjectPtr(std::make_shared<TestInboundHandler>(c.Tag));
           }).ok();
  }();
  ASSERT_TRUE(registered);
  auto manager = std::make_shared<TestInboundManager>();
  Config c;
  c.App = {Made([manager](const Context&) -> Result<ObjectPtr> { return ObjectPtr(manager); })};
  for (std::string tag : {"tun", "socks"}) {
    auto in = std::make_shared<InboundHandlerConfig>();
    in->Tag = tag;
    c.Inbound.push_back(in);
  }
  ASSERT_TRUE(New(c).ok());
  // The handlers reach the configured manager during New; no Start is needed.
  ASSERT_EQ(manager->handlers.size(), 2u);
  EXPECT_EQ(manager->handlers[0]->Tag(), "tun");
  EXPECT_EQ(manager->handlers[1]->Tag(), "socks");

  auto wrong = std::make_shared<InboundHandlerConfig>();
  wrong->Tag = "wrong";
  // The manager stays in the config and only the handlers are replaced, so the error can be traced
  // to the type of the created object.
  c.Inbound = {wrong};
  EXPECT_EQ(New(c).error().String(), "core: not an InboundHandler");
}

// Defaults -----------------------------------------------------------------------------------

TEST(DefaultFeatures, RouterDecidesNothing) {
  routing::DefaultRouter router;
  // An empty context is enough here, as the default router gives the same answer whatever it is
  // asked.
  auto flow = routing::ContextFromSession(kh::Context());
  auto route = kh::testing::RunTask(router.PickRoute(*flow));
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error().String(), "not enough information for making a decision");
}

TEST(DefaultFeatures, PolicyByLevel) {
  using std::chrono::seconds;
  policy::DefaultManager manager;
  auto s0 = manager.ForLevel(0);
  EXPECT_EQ(s0.Timeouts.Handshake, seconds(60));
  EXPECT_EQ(s0.Timeouts.ConnectionIdle, seconds(300));
  EXPECT_EQ(s0.Timeouts.UplinkOnly, seconds(1));
  EXPECT_EQ(s0.Timeouts.DownlinkOnly, seconds(1));
  EXPECT_FALSE(s0.Stats.UserUplink || s0.Stats.UserDownlink || s0.Stats.UserOnline);
  EXPECT_EQ(s0.Buffer.PerConnection, 512 * 1024);
  // Level 1 has a longer idle limit, 600 seconds; levels 0 and 2 both give 300.
  EXPECT_EQ(manager.ForLevel(1).Timeouts.ConnectionIdle, seconds(600));
  EXPECT_EQ(manager.ForLevel(2).Timeouts.ConnectionIdle, seconds(300));
  auto sys = manager.ForSystem();
  EXPECT_FALSE(sys.Stats.InboundUplink || sys.Stats.OutboundDownlink);
}

TEST(DefaultFeatures, BufferSizeFromTheEnvironment) {
  // Whole numbers count in units of 1 << 20, so "2" gives 2097152. Zero and negative numbers give
  // -1. Text that is not a whole number gives the default of 524288. "4096" would be 4294967296,
  // which exceeds an int32_t and is capped at INT32_MAX, while "99999999999" falls back to the
  // default instead of being capped.
  const std::pair<const char*, int32_t> cases[] = {
      {"2", 2 << 20}, {"0", -1}, {"-3", -1}, {"x", 512 * 1024}, {"", 512 * 1024}, {"1.5", 512 * 1024},
      {"4096", INT32_MAX}, {"99999999999", 512 * 1024}};
  for (auto [value, want] : cases) {
    ::setenv("vela.ray.buffer.size", value, 1);
    // The variable is read again on each call, which lets one process go through all the cases.
    EXPECT_EQ(policy::DefaultBufferSize(), want) << value;
    EXPECT_EQ(policy::DefaultManager().ForLevel(0).Buffer.PerConnection, want) << value;
  }
  ::unsetenv("vela.ray.buffer.size");
  EXPECT_EQ(policy::DefaultBufferSize(), 512 * 1024);
}

TEST(DefaultFeatures, StatisticsAreNotKept) {
  stats::NoopManager manager;
  EXPECT_EQ(manager.RegisterCounter("c").error().String(), "features/stats: not implemented");
  EXPECT_FALSE(manager.GetCounter("c"));
  int visits = 0;
  // The visitor counts its calls; with no counters kept it is not called at all.
  manager.VisitCounters([&](std::string_view, stats::Counter&) { return ++visits > 0; });
  EXPECT_EQ(visits, 0);
}

TEST(DefaultFeatures, SystemResolverSplitsFamilies) {
  auto client = NewSystemDnsClient();
  boost::asio::io_context io;
  auto lookup = [&](std::string name, dns::IPOption option) {
    std::optional<Result<dns::LookupResult>> out;
    // The coroutine uses the captures of this lambda after suspending, so the lambda is a named
    // local that lives until io.run() returns.
    auto run = [&]() -> boost::asio::awaitable<void> { out = co_await client->LookupIP(name, option); };
    boost::asio::co_spawn(io, run, boost::asio::detached);
    // After run() has used up its work the context counts as stopped. Without the restart, the
    // second lookup would return at once and leave out empty.
    io.restart();
    io.run();
    return *out;
  };
  auto v4 = lookup("localhost", {true, false, false});
  ASSERT_TRUE(v4.ok()) << v4.error().String();
  EXPECT_EQ(v4->TTL, 300u);
  ASSERT_FALSE(v4->IPs.empty());
  for (const auto& ip : v4->IPs) EXPECT_TRUE(ip.IsIPv4());
  EXPECT_NE(std::find(v4->IPs.begin(), v4->IPs.end(), net::Address::IPv4({127, 0, 0, 1})), v4->IPs.end());

  // With neither address family requested, the answer is the empty-response error and not an empty
  // list.
  auto neither = lookup("localhost", {false, false, false});
  ASSERT_FALSE(neither.ok());
  EXPECT_TRUE(dns::IsEmptyResponse(neither.error()));
  EXPECT_EQ(neither.error().String(), "empty response");

  // A literal address comes back as the only result, even with both families requested.
  auto literal = lookup("192.0.2.7", {true, true, false});
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->IPs, (std::vector<net::Address>{net::Address::IPv4({192, 0, 2, 7})}));
}

}  // namespace
}  // namespace kh::core
