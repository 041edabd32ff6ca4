// SPDX-License-Identifier: MIT
// Whom an https request over WinINet trusts (TlsTrust of Internet.h), as WinINet can be
// told: security flags set on the request before it is sent, and a look at the server's
// certificate once it has answered, before anything of the answer is used.
#pragma once

#include "http/Internet.h"

// After the header above: WinINet's macros of the same names as the access types there.
#include <windows.h>
#include <wininet.h>

#include <string_view>

// Whether WinINet can honour `trust` at all. A CA file it cannot take (WinINet trusts
// Windows' store, and no file in its place), so a request given one is not made: nothing
// is trusted more than asked.
bool TrustHonoured(const TlsTrust& trust);

// The security flags an https request is sent with. A certificate's validity period is
// never checked (the clock may be what is wrong); with pinned keys neither is the chain
// nor the name, as the pin alone decides.
DWORD TlsSecurityFlags(const TlsTrust& trust);

// Whether `keyPin`, the base64 of a key's SHA-256, is one of `pins`, curl's
// "sha256//<base64>" joined by ';'.
bool PinListed(std::string_view pins, std::string_view keyPin);

// After an https request has been sent and its answer's head has come: whether the
// answer may be used. It must have come over TLS (no redirect led to plain HTTP), from a
// server whose certificate holds one of the pinned keys or, without any, that Windows'
// store takes for the host (chain and name; the validity period is not looked at).
bool AnswerTrusted(HINTERNET request, const TlsTrust& trust);
