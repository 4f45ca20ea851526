#pragma once
// For a thread of our own that posts into the pools (the HTTP client's): it
// must be joined before they are destroyed at exit, in whatever order the
// pools and that thread were made.

namespace zarvo::rt {

// fn runs on the exiting thread before the first pool is destroyed; it may run
// more than once. One function: a later call replaces it.
void before_pools_end(void (*fn)());

// Stops the pools that exist and joins their threads (makes none). At exit
// this must come before OpenSSL's own exit handler: a thread still running
// then keeps its OpenSSL error state for good. From a pool thread the pools
// are only stopped.
void end_pools();

}  // namespace zarvo::rt
