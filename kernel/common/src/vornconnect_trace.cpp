// The library's trace: a file opened and closed for every entry, and an
// optional stream of the application.

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "vornconnect_internal.h"

// An entry reaches the file when this setting is at or below the entry's level, so a smaller
// setting writes more. With 2, an entry of level 5 is written and one of level 1 is not.
int TQRTracefileLogLevel = 2;
FILE* ApplicationTraceFp = nullptr;
// Compared the same way as the file level, so 99 holds back ordinary levels even when a stream is
// set.
int ApplicationTraceLevel = 99;
char* VORNconnectTraceFile = nullptr;
// Zero means the environment has not been read yet. That alone makes traceActive return true, so
// the first entry gets past the quick test and can read it.
int VORNconnectTraceFileChecked = 0;

namespace vornconnect {

// A true result only means that an entry may have somewhere to go. Callers take the mutex
// afterwards and test path, stream and levels again before writing.
bool traceActive() {
  // Host programs may set the exported settings directly, so they are what is tested (no
  // flag of the library's own could see such a write); relaxed loads, no lock.
  return std::atomic_ref<int>(VORNconnectTraceFileChecked).load(std::memory_order_relaxed) == 0 ||
         std::atomic_ref<char*>(VORNconnectTraceFile).load(std::memory_order_relaxed) != nullptr ||
         std::atomic_ref<FILE*>(ApplicationTraceFp).load(std::memory_order_relaxed) != nullptr;
}

// A function-local static is built on first use, so tracing also works from static initializers
// elsewhere. The mutex is not recursive: code that holds it must not call a function that writes
// an entry.
std::mutex& traceMutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

// Call with the mutex held, so that prefix and text stay together in the output. If the time
// cannot be converted, the text starts out empty and the entry is still written.
void writePrefix(FILE* out, bool dump) {
  char when[64] = "";
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr && asctime_r(&local, when) != nullptr) {
    // asctime_r ends its text with a newline, which is cut off so that the message continues on
    // the prefix line.
    const size_t length = std::strlen(when);
    if (length > 0 && when[length - 1] == '\n') when[length - 1] = '\0';
  }
  std::fprintf(out, dump ? "\npid = %d, %s:  \n" : "\npid = %d, %s:  ", static_cast<int>(getpid()), when);
}

// The settings traceActive reads without the lock, written under it.
void setTraceFile(char* path) { std::atomic_ref<char*>(VORNconnectTraceFile).store(path, std::memory_order_relaxed); }
void markEnvironmentConsulted() {
  std::atomic_ref<int>(VORNconnectTraceFileChecked).store(1, std::memory_order_relaxed);
}

// Called with the mutex held.
void consultEnvironment() {
  // Several threads can pass traceActive before the first read. Those that waited for the lock
  // find the flag set here and leave.
  if (VORNconnectTraceFileChecked) return;
  if (const char* file = std::getenv("TQR_vornconnect_tracefile")) {
    // The path is copied because a later change to the environment may invalidate getenv's
    // pointer. The old path goes to free, so whatever is stored in VORNconnectTraceFile must be
    // null or come from malloc.
    if (char* copy = strdup(file)) {
      std::free(VORNconnectTraceFile);
      setTraceFile(copy);
    }
  }
  if (const char* level = std::getenv("TQR_vornconnect_tracelevel")) {
    char* end = nullptr;
    const long value = std::strtol(level, &end, 10);
    // Without leading digits, end stays at the start and the level is kept: "x" changes nothing,
    // while "4x" gives 4.
    if (end != level) TQRTracefileLogLevel = static_cast<int>(value);
  }
  if (VORNconnectTraceFile != nullptr && VORNconnectTraceFile[0] != '\0') {
    if (FILE* out = std::fopen(VORNconnectTraceFile, "a+")) {
      std::fprintf(out, "Version: %s %s\nTQR Trace log level = %d\n", PRODUCT_TEXT, VERSION_TEXT,
                   TQRTracefileLogLevel);
      std::fclose(out);
    }
  }
  // Marked last: until then an entry that finds no trace active must still come here.
  markEnvironmentConsulted();
}

// How one kind of entry is routed. The two destinations are decided independently, so an entry may
// go to both, one or neither.
struct TraceRule {
  bool consult;     // consult the environment first
  bool fileAlways;  // write to the file whatever its level
  int level;        // the entry's level
  int appBelow;     // the application stream gets it when its level is below this (0: level rule)
};

// Common path of the formatted entries: a quick test without the lock, then the environment, the
// choice of destinations and the writing under it. A file that cannot be opened drops the entry
// for the file only; the stream still gets it.
void writeEntry(const TraceRule& rule, const char* format, va_list args) {
  if (!traceActive()) return;
  std::lock_guard<std::mutex> lock(traceMutex());
  // Has to come before the destinations are chosen, since it may set both the path and the file
  // level they depend on.
  if (rule.consult) consultEnvironment();
  const bool toFile = VORNconnectTraceFile != nullptr && VORNconnectTraceFile[0] != '\0' &&
                      (rule.fileAlways || TQRTracefileLogLevel <= rule.level);
  // With appBelow 2 the stream gets the entry at settings 1 and lower, whatever the entry's level.
  // With appBelow 0 and level 5 it gets it at settings up to 5.
  const bool toApp = ApplicationTraceFp != nullptr &&
                     (rule.appBelow ? ApplicationTraceLevel < rule.appBelow
                                    : ApplicationTraceLevel <= rule.level);
  if (!toFile && !toApp) return;
  if (toFile) {
    if (FILE* out = std::fopen(VORNconnectTraceFile, "a+")) {
      writePrefix(out, false);
      va_list copy;
      // Formatting uses up a va_list, and the stream may need the same arguments again, so each
      // destination works on its own copy.
      va_copy(copy, args);
      std::vfprintf(out, format, copy);
      va_end(copy);
      std::fclose(out);
    }
  }
  if (toApp) {
    // Text for the stream is cut to 2047 characters; the file receives it in full.
    char message[2048];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(message, sizeof message, format, copy);
    va_end(copy);
    writePrefix(ApplicationTraceFp, false);
    std::fputs(message, ApplicationTraceFp);
    // The stream stays open between entries, so it is flushed here, whereas the file is flushed by
    // closing it.
    std::fflush(ApplicationTraceFp);
  }
}

void writeLeveled(int level, const char* format, va_list args) {
  writeEntry(TraceRule{true, false, level, 0}, format, args);
}

}  // namespace

// One dump line: offset, up to 16 bytes in hexadecimal, and their printable column.
int hexout(int offset, const unsigned char* bytes, int length, FILE* out) {
  // Sixteen characters and the terminator written after the loop.
  char column[17];
  std::fprintf(out, "%4x: ", static_cast<unsigned>(offset));
  for (int i = 0; i < 16; ++i) {
    // The length is that of the whole block, not of this line. With length 20 and offset 16, four
    // bytes are printed and twelve positions are filled with blanks, which keeps the printable
    // column aligned.
    if (offset + i < length) {
      const unsigned char byte = bytes[offset + i];
      std::fprintf(out, "%2x ", byte);
      column[i] = (byte >= 32 && byte <= 126) ? static_cast<char>(byte) : '.';
    } else {
      std::fputs("   ", out);
      column[i] = ' ';
    }
  }
  column[16] = '\0';
  std::fprintf(out, "  %s\n", column);
  // The offset of the next line, which drives the loop in dumpTo: 20 bytes give lines at 0 and 16,
  // and the returned 32 ends it.
  return offset + 16;
}

namespace {

void dumpTo(FILE* out, int length, const unsigned char* bytes) {
  writePrefix(out, true);
  for (int offset = 0; offset < length;) offset = hexout(offset, bytes, length, out);
}

}  // namespace

// Dumps ignore the file level: a path is enough. They do not read the environment themselves, so a
// path given there applies once a leveled entry has read it.
void vornconnect_trace_data(int length, const unsigned char* bytes) {
  if (bytes == nullptr || length <= 0 || !traceActive()) return;
  std::lock_guard<std::mutex> lock(traceMutex());
  if (VORNconnectTraceFile != nullptr && VORNconnectTraceFile[0] != '\0') {
    if (FILE* out = std::fopen(VORNconnectTraceFile, "a+")) {
      dumpTo(out, length, bytes);
      std::fclose(out);
    }
  }
  if (ApplicationTraceFp != nullptr && ApplicationTraceLevel < 3) {
    dumpTo(ApplicationTraceFp, length, bytes);
    std::fflush(ApplicationTraceFp);
  }
}

// The handle's mode can suppress its dumps; without a handle the data is dumped under the general
// settings.
void traceData(const VORNconnectHandle* handle, int length, const unsigned char* bytes) {
  if (handle != nullptr && (handle->mode & VORNCONNECT_MODE_NO_DUMP)) return;
  vornconnect_trace_data(length, bytes);
}

}  // namespace vornconnect

using namespace vornconnect;

void vornconnect_tracelog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLeveled(level, format, args);
  va_end(args);
}

void vornconnect_tracelog2(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Goes to the file whatever its level, and to the stream only when its setting is below 2. The
  // environment is not consulted.
  writeEntry(TraceRule{false, true, 0, 2}, format, args);
  va_end(args);
}

void opcom(const char* format, int level, ...) {
  va_list args;
  va_start(args, level);
  writeLeveled(level, format, args);
  va_end(args);
}

// The level serves both as the filter and as the first value to print, but va_start begins after
// it, so it cannot be reached through the argument list. The format is therefore split in two: "op
// %d: %s" with level 5 gives "op 5" from the first part, and ": %s" takes the caller's arguments.
void LOG_opcom(long, const char* format, int level, ...) {
  if (format == nullptr || !traceActive()) return;
  // The level is the first formatted argument: format the text up to the end of
  // the first conversion with it, the rest with the caller's arguments.
  const char* cut = nullptr;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    // A doubled percent sign prints a literal one and takes no argument, so the search goes on
    // behind it.
    if (p[1] == '%') {
      ++p;
      continue;
    }
    const char* q = p + 1;
    while (*q && std::strchr("diouxXeEfFgGaAcspn", *q) == nullptr) ++q;
    // If no conversion is found, cut stays null: the whole format is then formatted with the
    // caller's arguments and the level is not printed.
    if (*q) cut = q + 1;
    break;
  }
  std::string head(format, cut ? static_cast<size_t>(cut - format) : 0);
  char first[512] = "";
  if (cut) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(first, sizeof first, head.c_str(), level);
#pragma GCC diagnostic pop
  }
  char rest[2048];
  va_list args;
  va_start(args, level);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(rest, sizeof rest, cut ? cut : format, args);
#pragma GCC diagnostic pop
  va_end(args);
  // Passed as arguments, not as the format, so percent signs in the finished text are not
  // interpreted a second time.
  vornconnect_tracelog(level, "%s%s", first, rest);
}

void opcomprintf(long, long, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLeveled(5, format, args);
  va_end(args);
}

// A null or empty path leaves everything as it is, the level included.
void VORNconnectSetTraceFile(const char* path, int level) {
  if (path == nullptr || path[0] == '\0') return;
  {
    // The lock ends with this block because vornconnect_tracelog below takes the same mutex and
    // would otherwise deadlock.
    std::lock_guard<std::mutex> lock(traceMutex());
    if (char* copy = strdup(path)) {
      std::free(VORNconnectTraceFile);
      setTraceFile(copy);
    }
    TQRTracefileLogLevel = level;
  }
  // If the environment has not been read yet, this entry reads it, and a path or level found there
  // replaces the one just set.
  vornconnect_tracelog(3, "VORNconnectSetTraceFile(%s,%d)\n", path, level);
  std::lock_guard<std::mutex> lock(traceMutex());
  markEnvironmentConsulted();
}

// The stream is borrowed: it is flushed but not closed here, and must stay open until another one
// or null is set. Null ends output to it.
void VORNconnectSetTraceFilePtr(FILE* stream, int level) {
  std::lock_guard<std::mutex> lock(traceMutex());
  std::atomic_ref<FILE*>(ApplicationTraceFp).store(stream, std::memory_order_relaxed);
  ApplicationTraceLevel = level;
}

void VORNconnectSetTQRTracefileLogLevel(int level) {
  std::lock_guard<std::mutex> lock(traceMutex());
  TQRTracefileLogLevel = level;
}
