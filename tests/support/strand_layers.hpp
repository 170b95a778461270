#pragma once
// How many strands an executor is wrapped in: each layer is one more queue that
// every handler of the executor passes through.

#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace vorn::test {

inline int strand_layers(asio::any_io_executor ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  using ContextStrand = asio::strand<asio::io_context::executor_type>;
  int n = 0;
  for (;; ++n) {
    if (ex.target_type() == typeid(Strand)) {
      asio::any_io_executor inner = ex.target<Strand>()->get_inner_executor();
      ex = std::move(inner);
    } else if (ex.target_type() == typeid(ContextStrand)) {
      return n + 1;
    } else {
      return n;
    }
  }
}

}  // namespace vorn::test
