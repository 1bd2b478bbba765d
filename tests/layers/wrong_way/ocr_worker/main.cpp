// The worker using a client header.
#include "domain/text.h"
#include "app/app.h"
