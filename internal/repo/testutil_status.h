// Assertions on Status and Result<T> for the repo tests: ASSERT_OK, EXPECT_OK
// and ASSERT_OK_AND_ASSIGN come from base/testutil.h; EXPECT_ERROR_IS tests
// the identity of the error.
//
//   ASSERT_OK_AND_ASSIGN(ContentID id, cm->Write(ctx, data, ContentKind::kData));
//   EXPECT_ERROR_IS(cm->Read(ctx, other), ErrContentNotFound);
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/testutil.h"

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
