#pragma once

// Symbols of libkarvocore that other modules (the Python binding, programs) may use.
#define KARVO_EXPORT __attribute__((visibility("default")))
