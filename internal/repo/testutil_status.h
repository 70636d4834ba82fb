// Assertions on Status and Result<T> for the repo tests; a failure shows the
// error's text.
//
//   ASSERT_OK(cm->Flush(ctx));
//   ASSERT_OK_AND_ASSIGN(ContentID id, cm->Write(ctx, data, ContentKind::kData));
//   EXPECT_ERROR_IS(cm->Read(ctx, id), ErrContentNotFound);
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/error.h"

#define TAVIK_TEST_CAT2(a, b) a##b
#define TAVIK_TEST_CAT(a, b) TAVIK_TEST_CAT2(a, b)

#define ASSERT_OK(expr)                                                  \
  do {                                                                   \
    auto&& tavik_ok_r = (expr);                                          \
    ASSERT_TRUE(tavik_ok_r.has_value()) << tavik_ok_r.error().Message(); \
  } while (0)

#define EXPECT_OK(expr)                                                  \
  do {                                                                   \
    auto&& tavik_ok_r = (expr);                                          \
    EXPECT_TRUE(tavik_ok_r.has_value()) << tavik_ok_r.error().Message(); \
  } while (0)

#define TAVIK_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                                      \
  ASSERT_TRUE(tmp.has_value()) << #expr << ": " << tmp.error().Message(); \
  lhs = std::move(*tmp)

// Declares or assigns `lhs` from the value of `expr`, or fails the test.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  TAVIK_ASSERT_OK_AND_ASSIGN_IMPL(TAVIK_TEST_CAT(tavik_assign_r_, __LINE__), lhs, expr)

// `expr` fails with an error that is (or wraps) `sentinel`.
#define EXPECT_ERROR_IS(expr, sentinel)                                               \
  do {                                                                                \
    auto&& tavik_err_r = (expr);                                                      \
    if (tavik_err_r.has_value()) {                                                    \
      ADD_FAILURE() << #expr << " succeeded, expected " << (sentinel).Message();      \
    } else {                                                                          \
      EXPECT_TRUE(tavik_err_r.error().Is(sentinel)) << tavik_err_r.error().Message(); \
    }                                                                                 \
  } while (0)
