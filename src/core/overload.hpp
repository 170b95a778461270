#pragma once
// One visitor from several lambdas, for std::visit over a request's parameters.

namespace vorn {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vorn
