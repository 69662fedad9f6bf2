#pragma once

#include "CoreObject.h"
#include "CoreTypes.h"
#include "Export.h"
#include "karvocore.h"

namespace karvo {

class Connection;
class InStream;
class OutStream;
class Variable;

// The native-call object of a connection. It writes each request into its own output
// buffer and reads the reply into its own input buffer, so native calls never disturb the
// connection's streams; the request itself travels under the connection's request lock.
// One object must not be used by two threads at a time.
class KARVO_EXPORT VORN : public CoreObject {
public:
    // Holds one counted reference on the connection until it is destroyed, so the connection
    // outlives every reference its other holders give up meanwhile.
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
