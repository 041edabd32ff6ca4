// The time page source's old header name, still read by sync/TimeCommands.h; goes once
// that includes sync/TimePageSource.h.
#pragma once

#include "sync/TimePageSource.h"
