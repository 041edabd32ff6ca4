// SPDX-License-Identifier: MIT
// Waits that serve the event loop and fail the GoogleTest case when they run out. Qt
// Test's QTRY_ macros report to a Qt Test run, which a GoogleTest program has none of:
// there they return from the case quietly and it passes.
#pragma once

#include <QTest>

#include <gtest/gtest.h>

// Until `condition` holds, at most `ms` milliseconds.
#define EXPECT_EVENTUALLY(condition, ms)                                           \
  do {                                                                             \
    EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, ms)) \
        << "still not so after " << (ms) << " ms: " #condition;                    \
  } while (0)

// Until `actual` equals `expected`, at most `ms` milliseconds; the two are shown when not.
#define EXPECT_EVENTUALLY_EQ(actual, expected, ms)                     \
  do {                                                                 \
    (void)QTest::qWaitFor([&] { return (actual) == (expected); }, ms); \
    EXPECT_EQ(actual, expected) << "after waiting " << (ms) << " ms";  \
  } while (0)
