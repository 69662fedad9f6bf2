#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "Export.h"

namespace karvo {

class MessageHeader;

// The protocol trace of a connection: one entry per message sent or received, with hex
// dumps, and a few events. With no file open every operation returns after one test.
class KARVO_EXPORT LogFileStream {
public:
    enum LogType : int {
        LOG_RECEIVED = 0,
        LOG_SENT = 1,
        LOG_ACTION = 2,
    };

    LogFileStream();
    ~LogFileStream();

    LogFileStream(LogFileStream const&) = delete;
    LogFileStream& operator=(LogFileStream const&) = delete;

    // "-name" opens nothing, "+name" truncates name, any other name appends to it.
    void setLogFile(std::wstring const& name);
    void createLogFile(std::wstring const& name);
    void closeLogFile();
    bool isOpen() const { return file.load(std::memory_order_acquire) != nullptr; }

    void logStart();
    void logInfo(LogType type, wchar_t const* job, void* device);
    void logHeader(MessageHeader const& header, LogType type, wchar_t const* job, void* device);
    void logMessage(unsigned char const* data, unsigned long n);
    void logBuffer(unsigned char const* data, unsigned long n);
    void log(char const* text, char const* prefix);
    void log(wchar_t const* text, wchar_t const* prefix);
    void logError(char const* text);
    void logError(wchar_t const* text);
    void log(unsigned char const* data, unsigned long n, char const* label);
    void log(unsigned char const* data, unsigned long n, wchar_t const* label);
    void log(int value, char const* prefix);
    void log(int value, wchar_t const* prefix);

    // The entry time "%m/%d-%H:%M:%S:mmm"; returns the length of the millisecond part.
    static int getMilliSecTime(wchar_t* out, int capacity);
    // Composes "  <offset>:" into the entry; returns width + 3.
    int logOffset(int width, long offset);

private:
    // Writes the composed entry and flushes; the lock is held.
    void flushss();
    // Writes what is composed so far, without flushing; the lock is held.
    void writeComposed();
    void composeDump(unsigned char const* data, unsigned long n);
    void composeEntryLine(LogType type, wchar_t const* time, wchar_t const* job, void* device);

    // The entry being composed; only while a file is open (the lock is held).
    std::wostringstream& buffer() { return *composed; }

    // Read without the lock for the one test an idle trace costs; changed under the lock.
    std::atomic<FILE*> file;
    std::unique_ptr<std::wostringstream> composed;
    std::mutex lock;
};

} // namespace karvo
