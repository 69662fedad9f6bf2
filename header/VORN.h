#pragma once

#include "CoreObject.h"
#include "CoreTypes.h"
#include "Export.h"

namespace karvo {

class Connection;
class InStream;
class OutStream;
class Variable;

// One operation of the server's native interface; sent as the operation code of a
// system-call request (type field = code + SYSIO_OP_BASE).
enum NativeCode : int {
    NATIVE_GET = 1,
    NATIVE_SET = 2,
    NATIVE_KILL = 3,
    NATIVE_ORDER = 5,
    NATIVE_INCREMENT = 6,
    NATIVE_FUNCTION = 8,
    NATIVE_IS_DEFINED = 9,
    NATIVE_CLASS_METHOD_VALUE = 11,
    NATIVE_CLASS_METHOD_VOID = 12,
    NATIVE_PROCEDURE = 13,
    NATIVE_LOCK = 14,
    NATIVE_UNLOCK = 15,
    NATIVE_RELEASE_ALL_LOCKS = 16,
    NATIVE_TSTART = 17,
    NATIVE_TCOMMIT = 18,
    NATIVE_TROLLBACK = 19,
    NATIVE_TROLLBACK_ONE = 20,
    NATIVE_GET_TLEVEL = 21,
    NATIVE_PROCEDURE_WITH_ARGS = 26,
    NATIVE_OBJECT_INVOKE = 27,
    NATIVE_OBJECT_INVOKE_VOID = 28,
    NATIVE_OBJECT_GET = 29,
    NATIVE_OBJECT_SET = 30,
};

// Flags of NATIVE_ORDER (its extra value).
inline constexpr int ORDER_FLAG_BASE = 2;
inline constexpr int ORDER_FLAG_NODE = 1;
inline constexpr int ORDER_FLAG_REVERSE = 4;
inline constexpr int ORDER_FLAG_STOP = 8;

// True when the code addresses a global (or the lock and transaction state) rather than
// calling server code: such calls take no by-reference arguments and no objects.
KARVO_EXPORT bool is_code_global(NativeCode code);

// The native-call object of a connection. It writes each request into its own output
// buffer and reads the reply into its own input buffer, so native calls never disturb the
// connection's streams; the request itself travels under the connection's request lock.
// One object must not be used by two threads at a time.
class KARVO_EXPORT VORN : public CoreObject {
public:
    // The connection is neither owned nor counted: its owner keeps it alive meanwhile.
    explicit VORN(Connection* connection);
    ~VORN() override;

    // One native call; any of the four values may be null (not sent). Returns a new value
    // owned by the caller, or null when the reply holds no item for the result.
    Variable* execute(NativeCode code, MetaType type, Variable* target, Variable* method, Variable* arguments,
                      Variable* extra);

    // The steps of execute.
    void marshal_parameters(Variable* arguments, bool global);
    void marshal_one_parameter(Variable* value, bool global);
    Variable* unmarshal_returnvalue(MetaType type);
    void process_reference_parameters(Variable* arguments, bool global);
    void process_reference_one_parameter(Variable* value, bool global);

    Connection* getConnection() const { return connection; }
    InStream* getInStream() const { return inStream; }
    OutStream* getOutStream() const { return outStream; }

private:
    Connection* connection;
    InStream* inStream;
    OutStream* outStream;
};

} // namespace karvo
