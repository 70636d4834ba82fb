#include "share/testutil.h"
