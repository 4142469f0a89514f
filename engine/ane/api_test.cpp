// api_test.cpp: each reason the Neural Engine interface is unusable, in
// order, and the check's cache per installed backend.
#include "engine/ane/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/ane/soft/soft_engine.h"

namespace kelvo::ane {
namespace {

using platform::ane::Method;

// A backend that opens or not, declares the given methods and connects,
// connects to nothing or throws.
class Declared : public platform::ane::PlainFactories {
 public:
  enum class Connect { kYes, kNo, kThrow };
  // By default the connection succeeds, so a test that passes only the first two arguments
  // exercises the earlier steps.
  Declared(bool opens, std::vector<Method> methods, Connect connect = Connect::kYes)
      : opens_(opens), methods_(std::move(methods)), connect_(connect) {}
  bool open() override {
    // Counted before the result is returned, so a refused open counts as well. check() calls
    // open() once per run, which makes this the number of checks made on this backend.
    ++opens;
    return opens_;
  }
  std::vector<Method> methods() const override { return methods_; }
  std::shared_ptr<platform::ane::Client> shared_connection() override {
    if (connect_ == Connect::kThrow) throw std::runtime_error("XPC connection interrupted");
    // The client comes from the soft engine, since a successful check needs a non-null one.
    return connect_ == Connect::kYes ? soft_.shared_connection() : nullptr;
  }
  // check() calls neither this nor model_attributes(), so empty answers are enough.
  std::shared_ptr<platform::ane::Model> model_at(const std::string&, const std::string&) override { return nullptr; }
  platform::ane::Plist model_attributes(platform::ane::Model&) override { return {}; }

  std::atomic<int> opens{0};

 private:
  bool opens_;
  std::vector<Method> methods_;
  Connect connect_;
  platform::ane::soft::SoftEngine soft_;
};

class Unavailable : public ::testing::Test {
 protected:
  // Removes the test's backend so that the next test does not start with it installed.
  void TearDown() override { platform::ane::install_backend(nullptr); }
  // Installing comes first because unavailable() judges whatever backend is installed at that
  // moment. Passing a new object forces a new check.
  std::string with(std::shared_ptr<platform::ane::Backend> b) {
    platform::ane::install_backend(std::move(b));
    return unavailable();
  }
};

TEST_F(Unavailable, ThisSystemHasNoFramework) {
  platform::ane::install_backend(nullptr);
  EXPECT_EQ(unavailable(), "AppleNeuralEngine.framework does not load");
  EXPECT_EQ(api()->client, nullptr);
  // The full method table is supplied, so only the refused open can produce this reason.
  EXPECT_EQ(with(std::make_shared<Declared>(false, platform::ane::required_methods())),
            "AppleNeuralEngine.framework does not load");
}

// Every row of the table, lacking or changed, is named; the first of two
// broken rows wins.
TEST_F(Unavailable, EachMethodLackingOrChanged) {
  const std::vector<Method>& all = platform::ane::required_methods();
  // An assertion, not an expectation: the fixed indexes 0 and 13 used below must exist before the
  // test goes on.
  ASSERT_EQ(all.size(), 15u);
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string want = std::string("AppleNeuralEngine lacks or changed ") + (all[k].class_method ? "+" : "-") +
                             "[" + all[k].class_name + " " + all[k].selector + "]";
    SCOPED_TRACE(want);
    std::vector<Method> lacking = all;
    lacking.erase(lacking.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_EQ(with(std::make_shared<Declared>(true, lacking)), want);
    std::vector<Method> changed = all;
    // The added character must not be a digit, or check() would strip it and see no change.
    changed[k].encoding += "@";
    EXPECT_EQ(with(std::make_shared<Declared>(true, changed)), want);
    std::vector<Method> other_kind = all;
    // The class and selector still match, so this shows that a class method cannot stand in for an
    // instance method, or the reverse. The expected text keeps the sign of the table's row, not
    // the flipped one.
    other_kind[k].class_method = !other_kind[k].class_method;
    EXPECT_EQ(with(std::make_shared<Declared>(true, other_kind)), want);
    if (k + 1 < all.size()) {
      std::vector<Method> two = all;
      // Removes rows k and k+1 together, which is why the last row is skipped. The expected text
      // names row k alone.
      two.erase(two.begin() + static_cast<std::ptrdiff_t>(k), two.begin() + static_cast<std::ptrdiff_t>(k) + 2);
      EXPECT_EQ(with(std::make_shared<Declared>(true, two)), want);
    }
  }
  EXPECT_EQ(all[0].class_name + " " + all[0].selector + " " + all[0].encoding, "_ANEModel modelAtURL:key: @@:@@");
  EXPECT_EQ(all[13].encoding, "@@:QIq@");
}

TEST_F(Unavailable, EncodingsAreComparedWithoutDigits) {
  std::vector<Method> offsets = platform::ane::required_methods();
  // Without digits this is "@@:@@", the encoding the table holds for row 0. The next one becomes
  // "@@:^{__IOSurface=}", so digits are dropped after a struct pointer too.
  offsets[0].encoding = "@32@0:8@16@24";
  offsets[9].encoding = "@24@0:8^{__IOSurface=}16";
  EXPECT_EQ(with(std::make_shared<Declared>(true, offsets)), "");
}

TEST_F(Unavailable, Connection) {
  const std::vector<Method>& all = platform::ane::required_methods();
  EXPECT_EQ(with(std::make_shared<Declared>(true, all, Declared::Connect::kNo)),
            "no connection to the Neural Engine service");
  // An exception must end in the same reason as a null connection and must not escape from
  // unavailable().
  EXPECT_EQ(with(std::make_shared<Declared>(true, all, Declared::Connect::kThrow)),
            "no connection to the Neural Engine service");
  EXPECT_EQ(with(std::make_shared<Declared>(true, all)), "");
  EXPECT_NE(api()->client, nullptr);
  // The soft engine passes the whole check by itself, with its own method list and connection.
  EXPECT_EQ(with(std::make_shared<platform::ane::soft::SoftEngine>()), "");
}

// Checked once per installed backend.
TEST_F(Unavailable, CheckedOncePerBackend) {
  auto b = std::make_shared<Declared>(true, platform::ane::required_methods());
  platform::ane::install_backend(b);
  EXPECT_EQ(unavailable(), "");
  EXPECT_EQ(unavailable(), "");
  EXPECT_EQ(api()->backend, b);
  // Two calls to unavailable() and one to api() have shared a single check.
  EXPECT_EQ(b->opens.load(), 1);
  auto c = std::make_shared<Declared>(false, platform::ane::required_methods());
  EXPECT_EQ(with(c), "AppleNeuralEngine.framework does not load");
  EXPECT_EQ(with(b), "");
  // The cache holds one record, so checking c displaced b's. Installing b again therefore opens it
  // a second time, although the same object had passed before.
  EXPECT_EQ(b->opens.load(), 2);
}

}  // namespace
}  // namespace kelvo::ane
