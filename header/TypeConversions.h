#pragma once

#include <cstddef>
#include <string>

#include "CoreTypes.h"
#include "DateTimeRecord.h"
#include "Export.h"

namespace karvo {

// Stateless conversions: number text and decimals, 8-bit server text, server dates and times.
class KARVO_EXPORT TypeConversions {
public:
    // Server day numbers: day 1 is 1841-01-01. Month comes back zero-based.
    static void parseDateFromHorolog(long long day, long long& year, long long& month, long long& dayOfMonth);
    // A new record (owned by the caller) for a POSIX time value of the list encoding.
    static DateTimeRecord* createDateTimeObjectFromPOSIX(long long posix);
};

} // namespace karvo
