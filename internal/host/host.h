// Storage hosting: the blobs buddies keep on this device (host/store.h) and
// the host blob protocol that serves them (host/server.h, wire forms in
// host/protocol.h).
#pragma once

#include "host/protocol.h"
#include "host/server.h"
#include "host/store.h"
