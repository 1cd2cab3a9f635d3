#pragma once
// What a SQL Server says of encryption before any login: the ENCRYPTION option of its
// PRELOGIN answer. FreeTDS refuses a server without encryption when it is told
// "require", but says only that it could not connect; this asks the server itself, so
// that the refusal can say why.
#include <string>

namespace sql {

// The server's ENCRYPTION answer to a PRELOGIN that asks for encryption: 0 off, 1 on,
// 2 not supported, 3 required; -1 when it cannot be had (no answer within
// timeoutSeconds, no such host, not a TDS server).
int ServerEncryptionOffer(const std::string& host, const std::string& port, int timeoutSeconds);

inline constexpr int kEncryptNotSupported = 2;

// The refusal of a server without encryption when Encrypt is "require".
inline constexpr const char* kEncryptionNotOffered =
    "the server does not offer encryption; Encrypt is require";

}  // namespace sql
