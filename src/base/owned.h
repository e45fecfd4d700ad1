// Ownership of a handle that a C library hands out together with the function that frees it
// (libcurl's easy and multi handles, OpenSSL's keys, certificates and BIOs...): one holder for
// all of them instead of a deleter type written for each.
#pragma once

#include <memory>

namespace zorvex::base {

// Calls `Free` on the pointer it is given; unique_ptr never calls it with null.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

// A T* freed by `Free` when its owner goes away, e.g. Owned<BIO, BIO_free>.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace zorvex::base
