#pragma once

// Symbols of libvornconnect that host programs and libkarvocore may use; the
// library is built with hidden visibility, so everything else stays inside.
#define VORNCONNECT_EXPORT __attribute__((visibility("default")))

// The error text and code are kept per thread: the gateway server serves its
// connections on threads of their own.
#define VORNCONNECT_THREAD_LOCAL __thread
