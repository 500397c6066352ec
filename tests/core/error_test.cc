/*
 * Checks the error value: an empty Error means success, Errorf keeps an Error argument as the
 * cause so that Is finds it by identity rather than text, FromErrno builds system errors that
 * match ErrNotExist and keep their errno through wrapping, and Result holds either a value or an
 * error.
 */
#include "core/error.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace morrow::core {
namespace {

const Error errBusy = Error::Sentinel("close Orunreach first");

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_TRUE(ok.Is(Error()));
  EXPECT_FALSE(errBusy.Is(Error()));
}

TEST(Error, WrappingKeepsTheCauseRecognisable) {
  Error inner = Errorf("the content lock: {}", errBusy);
  Error outer = Errorf("could not update {}: {}", "x", inner);
  EXPECT_EQ(outer.Text(), "could not update x: the content lock: close Orunreach first");
  EXPECT_TRUE(outer.Is(errBusy));
  EXPECT_TRUE(outer.Is(inner));
  // Is looks only down the cause chain, so the inner error does not contain the outer one.
  EXPECT_FALSE(inner.Is(outer));
  // A sentinel with the same text is another identity.
  EXPECT_FALSE(outer.Is(Error::Sentinel("close Orunreach first")));
  // Formatting without an error argument makes a plain error.
  Error plain = Errorf("bad port {}", 70000);
  EXPECT_EQ(plain.Text(), "bad port 70000");
  EXPECT_FALSE(plain.Cause());
}

TEST(Error, OperatingSystemErrors) {
  Error e = Error::FromErrno(ENOENT, "open", "/nope");
  EXPECT_EQ(e.Text(), "open /nope: no such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist));
  // Code of a wrapping error reports the errno of the error inside it.
  EXPECT_EQ(Errorf("reading: {}", e).Code(), ENOENT);
  EXPECT_EQ(Error::FromErrno(EACCES).Text(), "permission denied");
}

TEST(Error, Result) {
  auto half = [](int v) -> Result<int> {
    // Fail turns the error into a failed Result.
    if (v % 2) return Fail(Errorf("odd {}", v));
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd 3");
}

}  // namespace
}  // namespace morrow::core
