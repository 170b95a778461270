#pragma once
// Strands for work that outlives the coroutine that starts it (a connection, an
// SFTP client, a forward and its carried connections, a run's steps). Included
// only by the .cpp files that make one.
//
// A strand made on a strand puts every handler through both queues and holds it
// behind the outer strand's other work. A race or join runs its sides on a strand
// of its own (race_impl.hpp), so a strand made from the executor a side sees
// would sit on that race's strand for its whole life: a connection opened inside
// a connect's race paid two queues per step long after the race had ended. Such
// strands are built on the executor under every strand layer instead: the
// threads that run them, not whoever happened to start them.

#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace vorn {

/// `ex` with every strand layer taken off: the executor the strands wrap.
inline asio::any_io_executor base_executor(asio::any_io_executor ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  using ContextStrand = asio::strand<asio::io_context::executor_type>;
  // Asio's target<T>() casts without checking the type (a plain executor came
  // back as a "strand" whose inner executor was garbage): ask for the type first.
  for (;;) {
    if (ex.target_type() == typeid(Strand)) {
      asio::any_io_executor inner = ex.target<Strand>()->get_inner_executor();
      ex = std::move(inner);
    } else if (ex.target_type() == typeid(ContextStrand)) {
      return ex.target<ContextStrand>()->get_inner_executor();
    } else {
      return ex;
    }
  }
}

/// A strand of its own for long-lived work, on `ex`'s base executor.
inline asio::strand<asio::any_io_executor> make_lasting_strand(asio::any_io_executor ex) {
  return asio::make_strand(base_executor(std::move(ex)));
}

}  // namespace vorn
