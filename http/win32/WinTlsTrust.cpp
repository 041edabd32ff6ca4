// SPDX-License-Identifier: MIT
// WinINet checks an https server against Windows' own trust store and nothing else: it
// can pin no key and take no CA file yet. A request asked to trust otherwise is not made
// (an empty address opens nothing), so that nothing is trusted more than asked.
#include "http/Internet.h"

InternetRequest::InternetRequest(InternetSession& session, const std::string& url,
                                 const InternetTimeouts& timeouts, const TlsTrust& trust,
                                 std::size_t readLimit, const BodyComplete& complete)
    : InternetRequest(session,
                      trust.pinnedKeys.empty() && trust.caFile.empty() ? url : std::string(),
                      timeouts, readLimit, complete) {}
