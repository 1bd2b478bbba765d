// The domain reaching up.
#include "platform/paths.h"
