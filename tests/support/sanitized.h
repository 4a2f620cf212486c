// Whether this build runs under AddressSanitizer: scale tests shrink their
// sizes there, and resident memory then measures the sanitizer, not us.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_SANITIZED 1
#endif
#endif
