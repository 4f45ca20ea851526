#pragma once
// What a coroutine's signature needs: rt::Task<T>. Headers that only declare
// (or trivially define) coroutines include this; the pools, spawning and
// run_blocking are in core/runtime.hpp, for the files that start work.
#include <boost/asio/awaitable.hpp>

namespace zarvo::rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace zarvo::rt
