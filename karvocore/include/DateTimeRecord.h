#pragma once

namespace karvo {

// Date and time fields behind the date and time value tags; month is 1 to 12.
struct DateTimeRecord {
    long long year;
    long long month;
    long long day;
    long long hour;
    long long minute;
    long long second;
    long long nanosecond;
};

} // namespace karvo
