#include "OutStream.h"

#include <cstring>
#include <vector>

#include "BufferWriter.h"
#include "CoreException.h"
#include "DBList.h"
#include "ListItem.h"
#include "LogFileStream.h"
#include "MessageChannel.h"
#include "MessageTypes.h"

namespace karvo {

namespace {

// Login items 2 and 3 (0-based 1 and 2) carry the user name and the password.
constexpr int FIRST_CREDENTIAL = 1;
constexpr int LAST_CREDENTIAL = 2;

// The login body as the trace may show it: the data of the credential items blanked out.
// A body that does not read as a list is blanked out whole.
void blankCredentials(std::vector<unsigned char>& body) {
    try {
        ListItem item(body.data(), body.size());
        for (int i = 0; i <= LAST_CREDENTIAL && item.hasNext(); ++i) {
            DBList::getListElement(&item);
            if (i >= FIRST_CREDENTIAL && item.dataLength > 0)
                std::memset(body.data() + item.dataStart, '*', static_cast<size_t>(item.dataLength));
        }
    } catch (CoreException const&) {
        std::memset(body.data(), '*', body.size());
    }
}

// Rewinds the writer for the next message, failure or not; the credentials of a login do
// not stay behind in the buffer.
struct Rewind {
    BufferWriter* writer;
    bool wipe = false;
    ~Rewind() {
        if (wipe && writer->dataSize() > 0) std::memset(writer->getDataBuffer(), 0, static_cast<size_t>(writer->dataSize()));
        writer->reset();
    }
};

} // namespace

OutStream::OutStream(MessageChannel* connection)
    : writer(new BufferWriter(connection->getConnectionInformation().locale,
                              connection->getConnectionInformation().compactDouble)),
      connection(connection) {}

OutStream::~OutStream() { delete writer; }

void OutStream::setConnectionInfo(ConnectionInformation const& information) { writer->setConnectionInfo(information); }

void OutStream::send(int sequenceNumber) {
    connection->checkOutstandingFetches();
    Rewind rewind{writer};
    writer->writeDataLength();
    writer->writeSequenceNumber(sequenceNumber);
    bool login = writer->getHeader().getMessageType() == messageTypeCode(MESSAGE_CONNECT);
    rewind.wipe = login;
    unsigned char const* message = writer->getMessageBuffer();
    unsigned long size = static_cast<unsigned long>(writer->messageSize());
    // The login carries the credentials: the secure connection library must not dump it.
    if (login) connection->sendUntraced(message, size);
    else connection->send(message, size);

    LogFileStream* log = connection->getLogStream();
    if (log == nullptr || !log->isOpen()) return;
    std::wstring job = connection->getConnectionInformation().jobNumber;
    log->logHeader(writer->getHeader(), LogFileStream::LOG_SENT, job.c_str(), connection->getDeviceID());
    unsigned long body = static_cast<unsigned long>(writer->dataSize());
    if (body == 0) return;
    if (!login) {
        log->logMessage(writer->getDataBuffer(), body);
        return;
    }
    std::vector<unsigned char> shown(writer->getDataBuffer(), writer->getDataBuffer() + body);
    blankCredentials(shown);
    log->logMessage(shown.data(), shown.size());
}

} // namespace karvo
