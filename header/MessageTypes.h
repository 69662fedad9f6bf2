#pragma once

namespace karvo {

// Message types: two ASCII letters, the first in the low byte of the 16-bit type field.
// The SQL cursor and the gateway add theirs beside these.
inline constexpr unsigned char MESSAGE_HANDSHAKE[3] = {'H', 'S', 0};
inline constexpr unsigned char MESSAGE_CONNECT[3] = {'C', 'N', 0};
inline constexpr unsigned char MESSAGE_DISCONNECT[3] = {'D', 'C', 0};
inline constexpr unsigned char MESSAGE_GATEWAYINIT[3] = {'G', 'I', 0};
inline constexpr unsigned char SQL_COMMIT[3] = {'T', 'C', 0};
inline constexpr unsigned char SQL_ROLLBACK[3] = {'T', 'R', 0};
inline constexpr unsigned char SQL_AUTOCOMMIT_ON[3] = {'A', 'N', 0};
inline constexpr unsigned char SQL_AUTOCOMMIT_OFF[3] = {'A', 'F', 0};
inline constexpr unsigned char GW_MESSAGE_DISCONNECT[3] = {'Y', '4', 0};
inline constexpr unsigned char GW_MESSAGE_CREATE_OBJECT[3] = {'Y', '9', 0};
inline constexpr unsigned char GW_MESSAGE_PING[3] = {'Y', 'Q', 0};

// The 16-bit type field of a two-letter type.
constexpr int messageTypeCode(unsigned char const* type) { return type[0] | (type[1] << 8); }

} // namespace karvo
