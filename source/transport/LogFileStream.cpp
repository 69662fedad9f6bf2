/*
 * Writes a trace of message headers, bodies and free text to a file, composed as wide text and
 * turned into bytes on output. The public logging calls share one pattern: leave at once if no
 * file is open, take the mutex, check again because another thread may have closed the file
 * meanwhile, compose into the shared buffer, then flush. The composing and writing helpers take no
 * lock themselves and rely on their caller holding it. Nothing is recorded until createLogFile or
 * setLogFile has opened a file.
 */
#include "LogFileStream.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <cwchar>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreException.h"
#include "MessageHeader.h"
#include "TransportText.h"

namespace karvo {

namespace {

constexpr int HEADER_BYTES = 14;
// At 16 bytes a row, a dump is written out after each 65,536 bytes of input.
constexpr unsigned long DUMP_LINES_PER_WRITE = 4096;

const wchar_t* typeName(LogFileStream::LogType type) {
    switch (type) {
    case LogFileStream::LOG_RECEIVED: return L"Received";
    case LogFileStream::LOG_SENT: return L"Sent";
    default: return L"Action";
    }
}

// The trace holds message contents: it is made readable by its owner only, and it
// stays out of programs the process starts.
FILE* openTrace(std::string const& path, bool truncate) {
    // O_TRUNC has to be given here because fdopen, unlike fopen, does not truncate for "w+".
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, truncate ? "w+" : "a+");
    // When fdopen fails no FILE owns the descriptor, so it has to be closed by hand.
    if (f == nullptr) ::close(fd);
    return f;
}

} // namespace

LogFileStream::LogFileStream() : file(nullptr) {}

LogFileStream::~LogFileStream() {
    std::lock_guard<std::mutex> guard(lock);
    if (FILE* f = file.exchange(nullptr)) {
        std::fflush(f);
        std::fclose(f);
    }
}

// The old file is flushed and closed even when the new name opens nothing.
void LogFileStream::setLogFile(std::wstring const& name) {
    closeLogFile();
    createLogFile(name);
}

// The first character of the name selects the mode: "+trace.log" empties trace.log first,
// "trace.log" appends to it, and an empty name or one starting with '-' opens nothing. A name that
// cannot be converted or opened also leaves the log closed.
void LogFileStream::createLogFile(std::wstring const& name) {
    FILE* opened = nullptr;
    if (!name.empty() && name[0] != L'-') {
        bool truncate = name[0] == L'+';
        std::string path;
        if (fileNameBytes(truncate ? name.substr(1) : name, path) && !path.empty()) opened = openTrace(path, truncate);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // The entry buffer exists while a file is open: a log that stays closed never builds
        // a stream (and its locale).
        if (opened != nullptr) composed = std::make_unique<std::wostringstream>();
        // A file left open by a caller that skipped closeLogFile is not leaked.
        if (FILE* old = file.exchange(opened)) std::fclose(old);
        if (opened == nullptr) composed.reset();
    }
    // Called after the guard's block has ended: logStart locks the same mutex, which is not
    // recursive, so calling it inside the block would deadlock.
    if (opened != nullptr) logStart();
}

void LogFileStream::closeLogFile() {
    std::lock_guard<std::mutex> guard(lock);
    if (FILE* f = file.exchange(nullptr)) {
        std::fflush(f);
        std::fclose(f);
    }
}

void LogFileStream::writeComposed() {
    // Bytes, not fwprintf: under the "C" locale that stops at the first non-ASCII character.
    std::string text = traceBytes(buffer().str());
    std::fwrite(text.data(), 1, text.size(), file.load());
    // str() drops the text just written so that it does not go out twice; clear() resets the
    // stream's error flags, not its text.
    buffer().str(std::wstring());
    buffer().clear();
}

void LogFileStream::flushss() {
    writeComposed();
    // Flushing per entry hands it to the system at once, so it survives a later crash of the
    // process.
    std::fflush(file.load());
}

void LogFileStream::logStart() {
    if (!isOpen()) return;
    std::time_t now = std::time(nullptr);
    char started[64] = "";
    if (ctime_r(&now, started) == nullptr) started[0] = '\0';
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    std::wstring rule;
    for (int i = 0; i < 35; ++i) rule += L"=-";
    buffer() << L"\n" << rule << L"\n";
    buffer() << L"\tStarted At:\t" << widenBytes(started, std::strlen(started)) << L"\n";
    buffer() << L"\tKARVOCORE" << L"\tCompiled At:\t" << __DATE__ << L" " << __TIME__ << L"\n";
    buffer() << rule;
    flushss();
}

// Builds text such as 03/07-14:05:09:042: wcsftime gives the 14 characters up to the seconds, then
// 42,000,000 ns / 1,000,000 = 42 is appended, padded to three digits. A smaller capacity cuts the
// text short but still terminates it. The result is 4 in every case, so it is not the length
// written.
int LogFileStream::getMilliSecTime(wchar_t* out, int capacity) {
    if (out == nullptr || capacity <= 0) return 4;
    out[0] = L'\0';
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    wchar_t text[40];
    size_t n = std::wcsftime(text, 40, L"%m/%d-%H:%M:%S", &local);
    std::swprintf(text + n, 40 - n, L":%03ju", static_cast<uintmax_t>(now.tv_nsec / 1000000));
    std::wcsncpy(out, text, static_cast<size_t>(capacity - 1));
    out[capacity - 1] = L'\0';
    return 4;
}

void LogFileStream::composeEntryLine(LogType type, wchar_t const* time, wchar_t const* job, void* device) {
    buffer() << L"\n\n"
             << typeName(type) << L": (" << time << L") [ThreadID = " << reinterpret_cast<void const*>(pthread_self())
             << L"]";
    if (job != nullptr) buffer() << L" [JobNumber = " << job << L"]";
    if (device != nullptr) buffer() << L" [DeviceID = " << static_cast<void const*>(device) << L"]";
    buffer() << L"\n";
}

void LogFileStream::logInfo(LogType type, wchar_t const* job, void* device) {
    if (!isOpen()) return;
    wchar_t time[40];
    // The time is taken before waiting for the lock, so it tells when the call was made, not when
    // the entry was written.
    getMilliSecTime(time, 40);
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    composeEntryLine(type, time, job, device);
    flushss();
}

void LogFileStream::logHeader(MessageHeader const& header, LogType type, wchar_t const* job, void* device) {
    if (!isOpen()) return;
    wchar_t time[40];
    getMilliSecTime(time, 40);
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    composeEntryLine(type, time, job, device);
    buffer() << L"Header:\n";
    // A header without a buffer is dumped with length 0, so the null pointer is not read.
    composeDump(header.getBuffer(), header.getBuffer() != nullptr ? HEADER_BYTES : 0);
    flushss();
}

// Adds no time or job line of its own: InStream and OutStream call logHeader just before, and the
// body belongs under that entry.
void LogFileStream::logMessage(unsigned char const* data, unsigned long n) {
    if (!isOpen() || data == nullptr) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    buffer() << L"Message:\n";
    composeDump(data, n);
    flushss();
}

// Returns the columns taken by two spaces, the digits and the colon: width 4 and offset 0x20 give
// "  0020:" and 7. composeDump aligns the row with it.
int LogFileStream::logOffset(int width, long offset) {
    wchar_t text[32];
    std::swprintf(text, 32, L"  %0*lX:", width, static_cast<unsigned long>(offset));
    if (composed) buffer() << text; // nothing to compose into while no file is open
    return width + 3;
}

void LogFileStream::composeDump(unsigned char const* data, unsigned long n) {
    int width = 4;
    // From 0xFFFF bytes up, the offset gets as many hex digits as n itself: 0x12345 reaches zero
    // after five shifts, so the width is 5 on all rows.
    if (n >= 0xFFFF) {
        width = 0;
        for (unsigned long v = n; v != 0; v >>= 4) ++width;
    }
    static const wchar_t digits[] = L"0123456789ABCDEF";
    for (unsigned long start = 0; start < n; start += 16) {
        unsigned long count = n - start < 16 ? n - start : 16;
        int column = logOffset(width, static_cast<long>(start));
        std::wstring line;
        for (unsigned long i = 0; i < count; ++i) {
            unsigned char b = data[start + i];
            line += L"  ";
            line += digits[b >> 4];
            line += digits[b & 0xF];
        }
        column += static_cast<int>(4 * count);
        // Pads so that the character column starts at 76: with width 4 a full row takes 7 + 64 =
        // 71 columns and gets 5 spaces, while a last row of 3 bytes takes 7 + 12 = 19 and gets 57.
        if (column < 76) line.append(static_cast<size_t>(76 - column), L' ');
        for (unsigned long i = 0; i < count; ++i) {
            unsigned char b = data[start + i];
            line += (b >= 0x20 && b <= 0x7E) ? static_cast<wchar_t>(b) : L'.';
        }
        line += L'\n';
        buffer() << line;
        // A large body goes out as it is composed (the lock is still held), so that its
        // wide text never has to fit in memory whole.
        if ((start / 16 + 1) % DUMP_LINES_PER_WRITE == 0) writeComposed();
    }
    buffer() << L"\n";
}

// Null data still leaves an entry here, an empty dump that is just a line break, whereas
// logMessage writes nothing for it.
void LogFileStream::logBuffer(unsigned char const* data, unsigned long n) {
    if (!isOpen()) return;
    if (data == nullptr) n = 0;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    composeDump(data, n);
    flushss();
}

void LogFileStream::log(char const* text, char const* prefix) {
    if (!isOpen()) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    if (prefix != nullptr) buffer() << widenBytes(prefix, std::strlen(prefix));
    if (text != nullptr) buffer() << widenBytes(text, std::strlen(text));
    flushss();
}

void LogFileStream::log(wchar_t const* text, wchar_t const* prefix) {
    if (!isOpen()) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    if (prefix != nullptr) buffer() << prefix;
    if (text != nullptr) buffer() << text;
    flushss();
}

void LogFileStream::logError(char const* text) { log(text, "ERROR: "); }

void LogFileStream::logError(wchar_t const* text) { log(text, L"ERROR: "); }

// No line break is added after the label, so the first dump row follows on the same line unless
// the label ends with one.
void LogFileStream::log(unsigned char const* data, unsigned long n, char const* label) {
    if (!isOpen()) return;
    if (data == nullptr) n = 0;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    if (label != nullptr) buffer() << widenBytes(label, std::strlen(label));
    composeDump(data, n);
    flushss();
}

void LogFileStream::log(unsigned char const* data, unsigned long n, wchar_t const* label) {
    if (!isOpen()) return;
    if (data == nullptr) n = 0;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    if (label != nullptr) buffer() << label;
    composeDump(data, n);
    flushss();
}

// Adds no line break after the value; text logged next continues on the same line unless it starts
// with one.
void LogFileStream::log(int value, char const* prefix) {
    if (!isOpen()) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    if (prefix != nullptr) buffer() << widenBytes(prefix, std::strlen(prefix));
    buffer() << value;
    flushss();
}

void LogFileStream::log(int value, wchar_t const* prefix) {
    if (!isOpen()) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!isOpen()) return;
    if (prefix != nullptr) buffer() << prefix;
    buffer() << value;
    flushss();
}

} // namespace karvo
