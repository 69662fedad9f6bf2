#pragma once

namespace karvo {

// Message types: two ASCII letters, the first in the low byte of the 16-bit type field.
// Only the types the message streams themselves look at are here; the connection, the
// SQL cursor and the gateway add theirs beside them.
inline constexpr unsigned char MESSAGE_CONNECT[3] = {'C', 'N', 0};
inline constexpr unsigned char GW_MESSAGE_DISCONNECT[3] = {'Y', '4', 0};
inline constexpr unsigned char GW_MESSAGE_PING[3] = {'Y', 'Q', 0};

// The 16-bit type field of a two-letter type.
constexpr int messageTypeCode(unsigned char const* type) { return type[0] | (type[1] << 8); }

} // namespace karvo
