// The HTTP layer's error identities, status texts and time types.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace tavik::http {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

extern const Error ErrServerClosed;    // "http: Server closed" (Serve after Shutdown/Close)
extern const Error ErrTimeout;         // "i/o timeout" (a stream deadline passed)
extern const Error ErrClosed;          // "use of closed network connection"
extern const Error ErrBodyTooLarge;    // "http: body too large" (ReadAll over its limit)
extern const Error ErrContentLength;   // "http: wrote more than the declared Content-Length"
extern const Error ErrHeaderTooLarge;  // "http: header too large" (a header block or field over the limit)
extern const Error ErrMalformed;       // "http: malformed message" (framing that does not parse)

// The standard reason phrase of a status code ("Not Found"), "" if unknown.
std::string_view StatusText(int code);

}  // namespace tavik::http
