// Propagating a failed std::expected without nesting: TAVIK_TRY(target, expr) assigns the value
// of expr to target, or returns its error as std::unexpected from the enclosing function.
#pragma once

#include <expected>
#include <utility>

#define TAVIK_TRY(target, expr)                                   \
  do {                                                            \
    auto tavik_try_result_ = (expr);                              \
    if (!tavik_try_result_) return std::unexpected(std::move(tavik_try_result_).error()); \
    target = std::move(*tavik_try_result_);                       \
  } while (0)
