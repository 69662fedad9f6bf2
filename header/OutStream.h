#pragma once

#include "Export.h"

namespace karvo {

class BufferWriter;
class MessageChannel;
struct ConnectionInformation;

// Finishes and sends the message that its caller wrote into its writer (type, statement
// id and body already set), traces it and rewinds the writer for the next one.
class KARVO_EXPORT OutStream {
public:
    explicit OutStream(MessageChannel* connection);
    ~OutStream();

    OutStream(OutStream const&) = delete;
    OutStream& operator=(OutStream const&) = delete;

    void send(int sequenceNumber);

    BufferWriter* getWriter() const { return writer; }
    void setConnectionInfo(ConnectionInformation const& information);
    MessageChannel* getConnection() const { return connection; }

private:
    BufferWriter* writer;
    MessageChannel* connection;
};

} // namespace karvo
