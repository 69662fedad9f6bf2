#include "TypeConversions.h"

namespace karvo {

namespace {

// Days from 0001-01-01 (day 0 here) to a civil date, proleptic Gregorian.
void civilFromOrdinal(long long ordinal, long long& year, long long& month0, long long& dayOfMonth) {
    // Shift so that the era starts on 0000-03-01; the algorithm works on any day count.
    long long z = ordinal + 306;  // 0001-01-01 is 306 days after 0000-03-01
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    year = y;
    month0 = m - 1;
    dayOfMonth = d;
}

} // namespace

void TypeConversions::parseDateFromHorolog(long long day, long long& year, long long& month, long long& dayOfMonth) {
    // Day -672045 is 0001-01-01.
    civilFromOrdinal(day + 672045, year, month, dayOfMonth);
}

DateTimeRecord* TypeConversions::createDateTimeObjectFromPOSIX(long long posix) {
    // Decode: a value >= 0 has bit 60 flipped; a negative one has bits 60 to 63 set.
    long long t;
    if (posix >= 0) {
        t = posix ^ (1LL << 60);
    } else {
        t = static_cast<long long>(static_cast<unsigned long long>(posix) | 0xF000000000000000ULL);
    }
    long long seconds = t / 1000000;
    long long micros = t % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    long long days = seconds / 86400;
    long long secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    auto* record = new DateTimeRecord{};
    long long month0 = 0;
    parseDateFromHorolog(days + 47117, record->year, month0, record->day);
    record->month = month0 + 1;
    record->hour = secondOfDay / 3600;
    record->minute = (secondOfDay % 3600) / 60;
    record->second = secondOfDay % 60;
    record->nanosecond = micros * 1000;
    return record;
}

} // namespace karvo
