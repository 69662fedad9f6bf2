#pragma once

#include "Export.h"

namespace karvo {

class Connection;
class Variable;

// The gateway context of the calling thread: the connection whose request the thread is
// serving, and the connection its host output is redirected to. Each slot is the thread's
// own and holds one reference on its connection; a thread that ends gives both back.
class KARVO_EXPORT GatewayContext {
public:
    // Stores connection (taking a reference when it is not null) and returns the previous
    // one with the reference the slot held on it, which the caller now owns.
    static Connection* set_connection(Connection* connection);
    // A new core-object value of the context connection, after its once-per-connection
    // initialisation ("GI"); 1047 "Gateway Context does not exist" without one.
    static Variable* get_connection();
    // Releases the previous output connection and stores this one with a reference of its own.
    static void set_output_connection(Connection* connection);
    static Variable* get_output_connection();
    // Releases and clears both slots.
    static void cleanup();

    // The slots as they stand, without references (for the gateway's own checks).
    static Connection* current();
    static Connection* output();
};

} // namespace karvo
