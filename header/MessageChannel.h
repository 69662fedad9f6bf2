#pragma once

#include <map>

#include "ConnectionInformation.h"
#include "Export.h"

namespace karvo {

class BufferReader;
class Cursor;
class Device;
class InStream;
class LogFileStream;

// What the message streams need of the connection they carry messages for, and nothing
// more: karvo::Connection derives from it and fills in the pure operations, so that the
// streams (and their tests) never depend on the rest of the connection.
//
// The streams do not lock: their callers hold the connection's request lock from sending
// a request until its reply has been read.
class KARVO_EXPORT MessageChannel {
public:
    using EmbeddedCallback = void (*)();

    MessageChannel() = default;
    virtual ~MessageChannel();

    MessageChannel(MessageChannel const&) = delete;
    MessageChannel& operator=(MessageChannel const&) = delete;

    // The transport; null while there is none.
    virtual Device* getDevice() = 0;
    virtual bool isClosed() = 0;
    // Ends the connection (the streams call it when the byte stream is out of step).
    virtual void close() = 0;
    // The next odd request number.
    virtual int getNewSequenceNumber() = 0;
    // Character set, compact doubles and the job number of trace lines.
    virtual ConnectionInformation const& getConnectionInformation() = 0;
    // The trace log, or null.
    virtual LogFileStream* getLogStream() = 0;
    // Serves one message that the server started while a request waits for its reply;
    // the connection hands it to the calling thread's gateway (dispatch_reentrancy).
    virtual void dispatchServerMessage(InStream* in) = 0;

    // Exactly length bytes through the device; "Connection closed." (1007, 1008) without one.
    void send(unsigned char const* bytes, unsigned long length);
    // As send, but the bytes stay out of the secure connection library's own trace.
    void sendUntraced(unsigned char const* bytes, unsigned long length);
    unsigned long receive(unsigned char* buffer, unsigned long length);
    // The device identifies the connection in trace lines.
    void* getDeviceID() { return getDevice(); }

    // Before any message leaves: a prefetched reply still on its way is read first (and
    // parked for its cursor), because the server answers in order.
    void checkOutstandingFetches();

    // Present only for a connection embedded in the server process; called before every
    // message header is read.
    EmbeddedCallback embeddedCallback = nullptr;
    // A cursor's prefetch request is on the wire and its reply unread.
    bool fetchOutstanding = false;
    // The cursor whose prefetched reply is still unread.
    Cursor* outstandingCursor = nullptr;
    // The cursor whose open result reads under a statement id (the last to open one there).
    std::map<int, Cursor*> resultCursors;
    // Fetch replies read out of band, by statement id, until their cursors take them (owned).
    std::map<int, BufferReader*> parkedReplies;
    // Stores a reply read out of band (owned from now on); one already stored for the
    // statement stays and reply is deleted.
    void parkReply(int statementId, BufferReader* reply);
    // The reply stored for the statement (now the caller's), or null.
    BufferReader* takeParkedReply(int statementId);
    // Deletes the reply stored for the statement, if any.
    void discardParkedReply(int statementId);
};

} // namespace karvo
