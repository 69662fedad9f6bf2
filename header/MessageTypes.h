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
// Gateway messages: the server's requests on host objects and sessions, and the gateway's
// own requests while it reads an argument.
inline constexpr unsigned char GW_MESSAGE_CONNECT[3] = {'Y', '0', 0};
inline constexpr unsigned char GW_MESSAGE_DISCONNECT[3] = {'Y', '4', 0};
inline constexpr unsigned char GW_MESSAGE_EXCEPTION[3] = {'Y', '5', 0};
inline constexpr unsigned char GW_MESSAGE_SHUTDOWN[3] = {'Y', '6', 0};
inline constexpr unsigned char GW_MESSAGE_CREATE_OBJECT[3] = {'Y', '9', 0};
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_CONSTRUCTOR[3] = {'Y', 'A', 0};
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_SET[3] = {'Y', 'B', 0};
inline constexpr unsigned char GW_MESSAGE_GET_LIST[3] = {'Y', 'G', 0};
inline constexpr unsigned char GW_MESSAGE_GET_STREAM[3] = {'Y', 'H', 0};
inline constexpr unsigned char GW_MESSAGE_LOAD_PACKAGES[3] = {'Y', 'P', 0};
inline constexpr unsigned char GW_MESSAGE_PING[3] = {'Y', 'Q', 0};
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_METHOD[3] = {'Y', 'U', 0};
inline constexpr unsigned char GW_MESSAGE_DYNAMIC_EXECUTE_GET[3] = {'Y', 'V', 0};
inline constexpr unsigned char GW_MESSAGE_BENCHMARK_ECHO[3] = {'Y', 'Y', 0};

// The 16-bit type field of a two-letter type.
constexpr int messageTypeCode(unsigned char const* type) { return type[0] | (type[1] << 8); }

// A gateway message type as its type field (the two letters, the first in the low byte);
// GW_MESSAGE_NONE is a message of type 0, which asks for nothing.
using GatewayCode = int;
inline constexpr GatewayCode GW_MESSAGE_NONE = 0;

} // namespace karvo
